#pragma once
// An HTTP client object that keeps its connections open between requests: a request
// takes an idle connection to the same origin or opens one, and gives it back once
// the answer is read, so consecutive requests share one connection. Requests made at
// the same time each get a connection of their own. A connection waits in the pool at
// most idle_limit, and one the server has begun to close (anything it sent unasked, a
// TLS close_notify included) is dropped instead of used.
//
// Resending: when a kept connection turns out closed before a byte of the answer came
// back, the request goes once more on a fresh connection only if the server cannot
// have acted on it (no byte of it went out) or sending it twice does no harm (GET,
// HEAD, PUT, DELETE, OPTIONS, TRACE). A POST or PATCH the server may have read fails
// with HttpError instead, as any other transport failure: the caller decides, knowing
// it may have arrived. Everything else (time-out, redirects, errors, the request
// observer) is as for http::send, which never resends.
#include <chrono>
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
    // Shorter than the keep-alive time of common servers, so the pool rarely offers a
    // connection the server is closing.
    static constexpr std::chrono::milliseconds DEFAULT_IDLE_LIMIT{30000};

    // At most max_idle connections are kept open while no request uses them, each for
    // at most idle_limit.
    explicit KeepAliveClient(std::size_t max_idle = 4, std::chrono::milliseconds idle_limit = DEFAULT_IDLE_LIMIT);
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
    std::chrono::milliseconds idle_limit_;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::unique_ptr<asio::ssl::context> tls_context_;
    bool closed_ = false;
};

}  // namespace ostrelle::http
