// The HTTP wire code shared by the one-shot and keep-alive clients.
#include "runtime/http_wire.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "runtime/json_encode.hpp"

namespace ostrelle::http {

namespace beast = boost::beast;
using boost::system::error_code;

namespace {

// Turns a Request into wire form, opens the connection and runs one exchange on it, with transport
// failures thrown as errors the callers can tell apart. A sender calls build_request, then
// open_plain or open_tls, then exchange. Both exchange overloads run the same template, which
// writes the request, reads headers until a final answer appears and then reads the body, with
// read_until doing the reading and read_failed sorting its errors. The observer is one function
// for the whole process, reached through a function-local static, and ObservedRequest calls it at
// the start of a request.
RequestObserver& request_observer() {
    static RequestObserver observer;
    return observer;
}

// Keeps spaces and line breaks out of the request line: "GET" and "M-SEARCH" pass, "GET /x" and an
// empty method throw.
void check_method(const std::string& method) {
    bool token = !method.empty() && std::all_of(method.begin(), method.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_';
    });
    if (!token) throw HttpError(fmt::format("\"{}\" is not an HTTP method", method));
}

// The peer's end of the connection: an orderly close, a reset, a TLS stream cut off
// without its close_notify.
bool closed_by_peer(const error_code& error) {
    return error == beast::http::error::end_of_stream || error == asio::error::eof ||
           error == asio::error::connection_reset || error == asio::error::broken_pipe ||
           error == asio::error::connection_aborted || error == asio::ssl::error::stream_truncated;
}

// Time-outs and cancellations are sorted out first, so neither can be taken for a lost connection
// that may be resent.
[[noreturn]] void read_failed(const error_code& error, bool answer_begun, const Request& request,
                              const net::Endpoint& endpoint) {
    if (error == beast::error::timeout) throw net::timeout_error(request.timeout, endpoint);
    if (error == asio::error::operation_aborted) net::fail(error, "");
    if (error == beast::http::error::body_limit) {
        throw HttpError(fmt::format("The answer from {} is longer than the limit of {} bytes", endpoint.display,
                                    request.max_body_bytes));
    }
    const bool cut_short = error == beast::http::error::end_of_stream || error == beast::http::error::partial_message;
    auto text = cut_short ? fmt::format("{}:{} closed the connection before the answer to {} was complete",
                                        endpoint.host, endpoint.port, endpoint.display)
                          : fmt::format("{} while reading the answer from {}", error.message(), endpoint.display);
    // The whole request was written before reading began, so request_unsent is false. An answer
    // cut off after its first byte falls through to a plain HttpError.
    if (!answer_begun && closed_by_peer(error)) throw wire::ConnectionLost(text, false);
    throw HttpError(text);
}

using ResponseParser = beast::http::response_parser<beast::http::string_body>;

// Reads into the parser until done says so; the time-out bounds each wait for data,
// not the whole transfer.
template <class Stream, class Done>
task<void> read_until(Stream& stream, beast::flat_buffer& buffer, ResponseParser& parser, Done done,
                      bool answer_begun, const Request& request, const net::Endpoint& endpoint) {
    auto& socket = beast::get_lowest_layer(stream);
    while (!done()) {
        // The deadline is set afresh before each read: with a 30 s time-out, an answer sending a
        // few bytes every 20 s is still read to its end.
        socket.expires_after(request.timeout);
        auto [read_error, read] =
            co_await beast::http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        // answer_begun covers earlier interim answers, got_some() the parser in use; either one
        // rules out ConnectionLost.
        if (read_error) read_failed(read_error, answer_begun || parser.got_some(), request, endpoint);
    }
}

// 100 Continue, 103 Early Hints and the like come before the real answer; 101 ends
// HTTP on the connection and is final.
bool interim(const ResponseParser& parser) {
    const auto status = parser.get().result_int();
    return status >= 100 && status < 200 && status != 101;
}

template <class Stream>
task<wire::Answer> exchange_on(Stream& stream, beast::flat_buffer& buffer, const wire::WireRequest& wire_request,
                               const Request& request, const net::Endpoint& endpoint) {
    auto& socket = beast::get_lowest_layer(stream);

    // One deadline covers the whole write, however many pieces it takes.
    socket.expires_after(request.timeout);
    auto [write_error, written] =
        co_await beast::http::async_write(stream, wire_request, asio::as_tuple(asio::use_awaitable));
    if (write_error == beast::error::timeout) throw net::timeout_error(request.timeout, endpoint);
    // A reset with 0 bytes written marks the request as unsent; after 500 of 2000 bytes the server
    // may have seen it, so the flag is false.
    if (write_error && closed_by_peer(write_error)) {
        throw wire::ConnectionLost(
            fmt::format("{} while sending the request to {}", write_error.message(), endpoint.display), written == 0);
    }
    if (write_error) net::fail(write_error, fmt::format("while sending the request to {}", endpoint.display));

    // A parser reads a single message, so each interim answer is followed by a new one. The buffer
    // stays, as it may already hold the start of the next answer.
    std::optional<ResponseParser> parser;
    bool answer_begun = false;
    do {
        parser.emplace();
        parser->body_limit(request.max_body_bytes);
        // An answer to HEAD may state a Content-Length yet carries no body; without skip the
        // parser would wait for bytes that never come.
        if (wire_request.method() == beast::http::verb::head) parser->skip(true);
        co_await read_until(
            stream, buffer, *parser, [&] { return parser->is_header_done(); }, answer_begun, request, endpoint);
        // Even a 100 Continue proves that the server reacted to this request, so a close from here
        // on is no longer a ConnectionLost.
        answer_begun = true;
    } while (interim(*parser));
    // Reads nothing more when the header alone completes the answer, as with a 204.
    co_await read_until(
        stream, buffer, *parser, [&] { return parser->is_done(); }, true, request, endpoint);
    socket.expires_never();

    wire::Answer answer;
    // A body that ends only when the connection closes makes the parser's keep_alive() false.
    // Leftover bytes would be taken for the start of the next answer.
    answer.reusable = parser->keep_alive() && wire_request.keep_alive() && buffer.size() == 0;
    auto message = parser->release();
    answer.response.status = message.result_int();
    for (const auto& field : message) answer.response.headers.emplace_back(field.name_string(), field.value());
    answer.response.body = std::move(message.body());
    co_return answer;
}

}  // namespace

// An empty function turns observing off. Requests under way keep the end callback they already
// have.
void set_request_observer(RequestObserver observer) { request_observer() = std::move(observer); }

namespace wire {

WireRequest build_request(const Request& request, const net::Endpoint& endpoint, bool keep_alive) {
    check_method(request.method);
    WireRequest out;
    out.method_string(request.method);
    out.target(endpoint.target);
    out.version(11);
    for (const auto& [name, value] : request.headers) {
        net::check_header(name, value);
        // insert rather than set, so a name the caller gives twice goes out twice.
        out.insert(name, value);
    }
    std::string content_type = request.content_type;
    // When json is present, body is ignored.
    if (request.json) {
        out.body() = json::encode_ascii(*request.json);
        if (content_type.empty()) content_type = "application/json";
    } else {
        out.body() = request.body;
    }
    net::check_header("Content-Type", content_type);
    // The caller's own headers win over the defaults.
    auto set_default = [&out](beast::http::field field, std::string_view value) {
        if (out.find(field) == out.end() && !value.empty()) out.set(field, value);
    };
    set_default(beast::http::field::host, endpoint.host_header);
    set_default(beast::http::field::user_agent, net::USER_AGENT);
    set_default(beast::http::field::content_type, content_type);
    // Unlike the defaults above, this overrides the caller's Connection choice between close and
    // keep-alive. It relies on version 11, where staying open needs no header.
    if (keep_alive) {
        out.keep_alive(true);
    } else {
        out.set(beast::http::field::connection, "close");
    }
    // Comes after the method and body are set, since it derives Content-Length from them: a 5-byte
    // body gives 5.
    out.prepare_payload();
    return out;
}

task<void> open_plain(beast::tcp_stream& stream, const Request& request, const net::Endpoint& endpoint) {
    co_await net::connect(stream, endpoint, steady_clock::now() + request.timeout, request.timeout);
}

task<void> open_tls(TlsStream& stream, const Request& request, const net::Endpoint& endpoint) {
    co_await net::connect(stream.next_layer(), endpoint, steady_clock::now() + request.timeout, request.timeout);
    net::prepare_tls(stream, endpoint);

    // The handshake gets a deadline of its own, so with a 10 s time-out opening can take about 20
    // s in all.
    stream.next_layer().expires_after(request.timeout);
    auto [handshake_error] =
        co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (handshake_error == asio::error::operation_aborted) net::fail(handshake_error, "");
    if (handshake_error) throw net::tls_error(handshake_error, stream, endpoint, request.timeout);
}

task<Answer> exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, const WireRequest& wire_request,
                      const Request& request, const net::Endpoint& endpoint) {
    co_return co_await exchange_on(stream, buffer, wire_request, request, endpoint);
}

task<Answer> exchange(TlsStream& stream, beast::flat_buffer& buffer, const WireRequest& wire_request,
                      const Request& request, const net::Endpoint& endpoint) {
    co_return co_await exchange_on(stream, buffer, wire_request, request, endpoint);
}

ObservedRequest::ObservedRequest(const Request& request) {
    try {
        if (request_observer()) end_ = request_observer()(request);
    } catch (...) {
        end_ = nullptr;
    }
}

// status_ is still empty unless answered() was called, which is how the observer tells a failed or
// cancelled request from an answered one. An exception leaving a destructor would end the process,
// hence the catch.
ObservedRequest::~ObservedRequest() {
    try {
        if (end_) end_(status_);
    } catch (...) {
    }
}

}  // namespace wire

}  // namespace ostrelle::http
