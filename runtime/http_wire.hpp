#pragma once
// What the one-shot and the keep-alive HTTP clients share: the request as it goes on
// the wire, opening a plain or TLS connection, one exchange on an open connection, and
// telling the request observer how a request ended.
#include <functional>
#include <optional>

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "runtime/async.hpp"
#include "runtime/http_client.hpp"
#include "runtime/net_endpoint.hpp"

namespace ostrelle::http::wire {

using WireRequest = boost::beast::http::request<boost::beast::http::string_body>;
using TlsStream = asio::ssl::stream<boost::beast::tcp_stream>;

// The caller's headers first, then Host, User-Agent and Content-Type where the caller
// set none; "Connection: close" unless the connection is to be kept.
WireRequest build_request(const Request& request, const net::Endpoint& endpoint, bool keep_alive);

task<void> open_plain(boost::beast::tcp_stream& stream, const Request& request, const net::Endpoint& endpoint);
// Connects and shakes hands, verifying the peer against the system's certificates.
task<void> open_tls(TlsStream& stream, const Request& request, const net::Endpoint& endpoint);

struct Answer {
    Response response;
    // The server lets the connection carry another request and sent nothing beyond
    // this answer.
    bool reusable = false;
};

// The connection ended before a byte of the answer came back: the server had closed
// it, perhaps a kept connection it let go while unused. The text is that of the
// HttpError it stands for. When no byte of the request went out, the server cannot
// have acted on it; otherwise it may have.
class ConnectionLost : public HttpError {
public:
    ConnectionLost(const std::string& text, bool request_unsent) : HttpError(text), request_unsent_(request_unsent) {}
    bool request_unsent() const { return request_unsent_; }

private:
    bool request_unsent_;
};

// Writes the request and reads the whole answer, skipping interim (1xx) answers;
// buffer keeps what the connection sent beyond it. Leaves the stream's time-out off,
// so an idle connection is not closed under its owner.
task<Answer> exchange(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer, const WireRequest& wire,
                      const Request& request, const net::Endpoint& endpoint);
task<Answer> exchange(TlsStream& stream, boost::beast::flat_buffer& buffer, const WireRequest& wire,
                      const Request& request, const net::Endpoint& endpoint);

// Tells the process's request observer how the request ended on every way out of a
// send, a cancellation included. Telemetry must never break a request, so its failures
// stay here.
class ObservedRequest {
public:
    explicit ObservedRequest(const Request& request);
    ObservedRequest(const ObservedRequest&) = delete;
    ObservedRequest& operator=(const ObservedRequest&) = delete;
    ~ObservedRequest();
    void answered(unsigned status) { status_ = status; }

private:
    std::function<void(std::optional<unsigned>)> end_;
    std::optional<unsigned> status_;
};

}  // namespace ostrelle::http::wire
