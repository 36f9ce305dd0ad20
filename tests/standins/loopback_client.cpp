// A tiny blocking HTTP client for stand-in tests.
#include "tests/standins/loopback_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "runtime/text.hpp"

namespace ostrelle::standins::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Sends one HTTP/1.1 request over a fresh loopback connection and reads one response. get() and
// post_form() build a Call for fetch(), which runs exchange() on an io_context of its own until it
// finishes or time runs out. exchange() fills reply as its last step, so a failed connection, a
// broken response and a timeout all leave it empty. It holds call and reply by reference, so both
// must outlive the run.
asio::awaitable<void> exchange(unsigned short port, const Call& call, std::optional<Reply>& reply) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    co_await stream.async_connect({asio::ip::make_address_v4("127.0.0.1"), port}, asio::use_awaitable);
    bhttp::request<bhttp::string_body> request(bhttp::string_to_verb(call.method), call.target, 11);
    request.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
    // insert keeps repeated names as separate headers, where set would replace the earlier one.
    for (const auto& [name, value] : call.headers) request.insert(name, value);
    if (!call.content_type.empty()) request.set(bhttp::field::content_type, call.content_type);
    request.body() = call.body;
    request.keep_alive(false);
    // Derives Content-Length from the body, so it must come after the body is assigned.
    request.prepare_payload();
    co_await bhttp::async_write(stream, request, asio::use_awaitable);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> response;
    co_await bhttp::async_read(stream, buffer, response, asio::use_awaitable);
    Reply out;
    out.status = response.result_int();
    for (const auto& field : response) out.headers.emplace_back(field.name_string(), field.value());
    out.body = response.body();
    reply = std::move(out);
}

std::string encode_component(std::string_view text) {
    // Escapes everything but unreserved characters, so a & or = inside a value cannot split the
    // form.
    return boost::urls::encode(text, boost::urls::unreserved_chars);
}

}  // namespace

std::optional<std::string> Reply::header(std::string_view name) const {
    auto all = all_headers(name);
    if (all.empty()) return std::nullopt;
    return all.front();
}

std::vector<std::string> Reply::all_headers(std::string_view name) const {
    std::vector<std::string> found;
    for (const auto& [key, value] : headers)
        if (text::to_lower_ascii(key) == text::to_lower_ascii(name)) found.push_back(value);
    return found;
}

std::optional<Reply> fetch(unsigned short port, const Call& call, std::chrono::milliseconds timeout) {
    asio::io_context io;
    std::optional<Reply> reply;
    // detached drops an exception thrown by the coroutine; the caller sees only the empty reply.
    asio::co_spawn(io, exchange(port, call, reply), asio::detached);
    // Returns early once the exchange is done, because no work is left.
    io.run_for(timeout);
    return reply;
}

std::optional<Reply> get(unsigned short port, const std::string& target, const Fields& headers,
                         std::chrono::milliseconds timeout) {
    return fetch(port, Call{"GET", target, "", "", headers}, timeout);
}

std::optional<Reply> post_form(unsigned short port, const std::string& target, const Fields& fields,
                               const Fields& headers) {
    Call call{"POST", target, "", "application/x-www-form-urlencoded", headers};
    for (const auto& [name, value] : fields) {
        // Separates pairs but puts nothing before the first: amount=150&text=a%20b.
        if (!call.body.empty()) call.body += '&';
        call.body += encode_component(name) + "=" + encode_component(value);
    }
    return fetch(port, call);
}

}  // namespace ostrelle::standins::testing
