#include "runtime/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "runtime/net_endpoint.hpp"

namespace ostrelle::http {

namespace beast = boost::beast;
using boost::system::error_code;
using WireRequest = beast::http::request<beast::http::string_body>;

namespace {

RequestObserver& request_observer() {
    static RequestObserver observer;
    return observer;
}

// Tells the observer how the request ended on every way out of send(), a
// cancellation included. Telemetry must never break a request, so its failures stay here.
class ObservedRequest {
public:
    explicit ObservedRequest(const Request& request) {
        try {
            if (request_observer()) end_ = request_observer()(request);
        } catch (...) {
            end_ = nullptr;
        }
    }
    ObservedRequest(const ObservedRequest&) = delete;
    ObservedRequest& operator=(const ObservedRequest&) = delete;
    ~ObservedRequest() {
        try {
            if (end_) end_(status_);
        } catch (...) {
        }
    }
    void answered(unsigned status) { status_ = status; }

private:
    std::function<void(std::optional<unsigned>)> end_;
    std::optional<unsigned> status_;
};

void check_method(const std::string& method) {
    bool token = !method.empty() && std::all_of(method.begin(), method.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_';
    });
    if (!token) throw HttpError(fmt::format("\"{}\" is not an HTTP method", method));
}

WireRequest build_wire_request(const Request& request, const net::Endpoint& endpoint) {
    check_method(request.method);
    WireRequest wire;
    wire.method_string(request.method);
    wire.target(endpoint.target);
    wire.version(11);
    for (const auto& [name, value] : request.headers) {
        net::check_header(name, value);
        wire.insert(name, value);
    }
    std::string content_type = request.content_type;
    if (request.json) {
        wire.body() = boost::json::serialize(*request.json);
        if (content_type.empty()) content_type = "application/json";
    } else {
        wire.body() = request.body;
    }
    net::check_header("Content-Type", content_type);
    // The caller's own headers win over the defaults.
    auto set_default = [&wire](beast::http::field field, std::string_view value) {
        if (wire.find(field) == wire.end() && !value.empty()) wire.set(field, value);
    };
    set_default(beast::http::field::host, endpoint.host_header);
    set_default(beast::http::field::user_agent, net::USER_AGENT);
    set_default(beast::http::field::content_type, content_type);
    wire.set(beast::http::field::connection, "close");
    wire.prepare_payload();
    return wire;
}

[[noreturn]] void read_failed(const error_code& error, const Request& request, const net::Endpoint& endpoint) {
    if (error == beast::error::timeout) throw net::timeout_error(request.timeout, endpoint);
    if (error == beast::http::error::body_limit) {
        throw HttpError(fmt::format("The answer from {} is longer than the limit of {} bytes", endpoint.display,
                                    request.max_body_bytes));
    }
    if (error == beast::http::error::end_of_stream || error == beast::http::error::partial_message) {
        throw HttpError(fmt::format("{}:{} closed the connection before the answer to {} was complete",
                                    endpoint.host, endpoint.port, endpoint.display));
    }
    net::fail(error, fmt::format("while reading the answer from {}", endpoint.display));
}

template <class Stream>
task<Response> exchange(Stream& stream, const WireRequest& wire, const Request& request,
                        const net::Endpoint& endpoint) {
    auto& socket = beast::get_lowest_layer(stream);

    socket.expires_after(request.timeout);
    auto [write_error, written] = co_await beast::http::async_write(stream, wire, asio::as_tuple(asio::use_awaitable));
    if (write_error == beast::error::timeout) throw net::timeout_error(request.timeout, endpoint);
    if (write_error) net::fail(write_error, fmt::format("while sending the request to {}", endpoint.display));

    beast::flat_buffer buffer;
    beast::http::response_parser<beast::http::string_body> parser;
    parser.body_limit(request.max_body_bytes);
    if (wire.method() == beast::http::verb::head) parser.skip(true);
    // The time-out bounds each wait for data, not the whole transfer.
    while (!parser.is_done()) {
        socket.expires_after(request.timeout);
        auto [read_error, read] =
            co_await beast::http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (read_error) read_failed(read_error, request, endpoint);
    }

    auto message = parser.release();
    Response response;
    response.status = message.result_int();
    for (const auto& field : message) response.headers.emplace_back(field.name_string(), field.value());
    response.body = std::move(message.body());
    co_return response;
}

task<Response> send_plain(const WireRequest& wire, const Request& request, const net::Endpoint& endpoint) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    co_await net::connect(stream, endpoint, steady_clock::now() + request.timeout, request.timeout);
    auto response = co_await exchange(stream, wire, request, endpoint);
    error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    co_return response;
}

task<Response> send_tls(const WireRequest& wire, const Request& request, const net::Endpoint& endpoint) {
    auto context = net::make_tls_context();
    asio::ssl::stream<beast::tcp_stream> stream(co_await asio::this_coro::executor, context);
    co_await net::connect(stream.next_layer(), endpoint, steady_clock::now() + request.timeout, request.timeout);
    net::prepare_tls(stream, endpoint);

    stream.next_layer().expires_after(request.timeout);
    auto [handshake_error] =
        co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (handshake_error == asio::error::operation_aborted) net::fail(handshake_error, "");
    if (handshake_error) throw net::tls_error(handshake_error, stream, endpoint, request.timeout);

    auto response = co_await exchange(stream, wire, request, endpoint);

    // The answer is complete and framed, so a peer that closes without its own
    // close_notify (stream_truncated) or any other shutdown trouble changes nothing.
    stream.next_layer().expires_after(request.timeout);
    auto [shutdown_error] = co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    if (shutdown_error == asio::error::operation_aborted) net::fail(shutdown_error, "");
    co_return response;
}

}  // namespace

void set_request_observer(RequestObserver observer) { request_observer() = std::move(observer); }

task<Response> send(Request request) {
    ObservedRequest observed(request);
    auto endpoint = net::parse_endpoint(request.url, "http", "https", request.query);
    auto wire = build_wire_request(request, endpoint);
    Response response;
    if (endpoint.tls) {
        response = co_await send_tls(wire, request, endpoint);
    } else {
        response = co_await send_plain(wire, request, endpoint);
    }
    observed.answered(response.status);
    co_return response;
}

}  // namespace ostrelle::http
