// The HTTP client on Beast: connection, TLS, time-outs, requests and answers.
#include "runtime/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "runtime/http_wire.hpp"
#include "runtime/net_endpoint.hpp"

namespace ostrelle::http {

namespace beast = boost::beast;
using boost::system::error_code;

namespace {

task<Response> send_plain(const wire::WireRequest& wire_request, const Request& request,
                          const net::Endpoint& endpoint) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    co_await wire::open_plain(stream, request, endpoint);
    beast::flat_buffer buffer;
    auto answer = co_await wire::exchange(stream, buffer, wire_request, request, endpoint);
    // Taking the error as a value keeps a failed shutdown from throwing away an answer already
    // received.
    error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    co_return std::move(answer.response);
}

task<Response> send_tls(const wire::WireRequest& wire_request, const Request& request,
                        const net::Endpoint& endpoint) {
    // Declared before the stream that uses it, so it is destroyed after it.
    auto context = net::make_tls_context();
    wire::TlsStream stream(co_await asio::this_coro::executor, context);
    co_await wire::open_tls(stream, request, endpoint);
    beast::flat_buffer buffer;
    auto answer = co_await wire::exchange(stream, buffer, wire_request, request, endpoint);

    // The answer is complete and framed, so a peer that closes without its own
    // close_notify (stream_truncated) or any other shutdown trouble changes nothing.
    stream.next_layer().expires_after(request.timeout);
    // as_tuple hands the error back as a value instead of throwing it, so the next line can pick
    // out the one that matters: a cancellation by the caller must not pass for success.
    auto [shutdown_error] = co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    if (shutdown_error == asio::error::operation_aborted) net::fail(shutdown_error, "");
    co_return std::move(answer.response);
}

}  // namespace

task<Response> send(Request request) {
    // Made before the URL is parsed, so a failure there also falls within the observed request. A
    // throw anywhere below skips answered, and no status is recorded.
    wire::ObservedRequest observed(request);
    auto endpoint = net::parse_endpoint(request.url, "http", "https", request.query);
    // The keep-alive client passes true here; this one passes false, as its connection ends with
    // the one answer.
    auto wire_request = wire::build_request(request, endpoint, false);
    Response response;
    if (endpoint.tls) {
        response = co_await send_tls(wire_request, request, endpoint);
    } else {
        response = co_await send_plain(wire_request, request, endpoint);
    }
    observed.answered(response.status);
    co_return response;
}

}  // namespace ostrelle::http
