#pragma once
// An HTTP client object that keeps its connections open between requests: a request
// takes an idle connection to the same origin or opens one, and gives it back once
// the answer is read, so consecutive requests share one connection. Requests made at
// the same time each get a connection of their own. Everything else (time-out,
// redirects, errors, the request observer) is as for http::send.
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "runtime/async.hpp"
#include "runtime/http_client.hpp"

namespace ostrelle::net {
struct Endpoint;
}

namespace ostrelle::http {

class KeepAliveClient {
public:
    // At most max_idle connections are kept open while no request uses them.
    explicit KeepAliveClient(std::size_t max_idle = 4);
    ~KeepAliveClient();
    KeepAliveClient(const KeepAliveClient&) = delete;
    KeepAliveClient& operator=(const KeepAliveClient&) = delete;

    // Gives the answer whatever its status; throws HttpError on transport failures,
    // time-outs and after close(). A cancellation of the calling task aborts the
    // request (its connection is dropped) and surfaces as operation_aborted.
    task<Response> send(Request request);

    // Closes the idle connections; a request still under way closes its own when it
    // ends. Later requests fail. Safe to call twice.
    void close();
    bool closed() const { return closed_; }

private:
    struct Connection;

    std::unique_ptr<Connection> take_idle(const std::string& origin);
    task<std::unique_ptr<Connection>> open(const Request& request, const net::Endpoint& endpoint);

    std::size_t max_idle_;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::unique_ptr<asio::ssl::context> tls_context_;
    bool closed_ = false;
};

}  // namespace ostrelle::http
