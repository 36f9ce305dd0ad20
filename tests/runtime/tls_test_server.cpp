// An HTTPS server on loopback for TLS tests.
#include "tls_test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace ostrelle::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Waits for the client's next request without reading it (a time-out of the stream
// itself would close the socket, and with it the chance of an orderly TLS end). Only
// between requests: the first may come with the handshake's last flight, read already.
asio::awaitable<bool> TlsTestServer::next_request_in_time(tcp::socket& socket) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer idle(socket.get_executor(), keep_alive_->idle_close);
    // The || operator ends with whichever wait finishes first and cancels the other. as_tuple
    // turns errors into plain results, so a failed wait also counts as finished instead of
    // throwing.
    const auto first = co_await (socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                                 idle.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 0 is the socket. It also becomes readable when the client closes; the next read in
    // serve() then reports the end.
    co_return first.index() == 0;
}

asio::awaitable<void> TlsTestServer::serve(tcp::socket socket, unsigned connection) {
    asio::ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), context_);
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, token);
    if (handshake_error) co_return;
    // Lives outside the loop because a read may take in more than one request; the surplus stays
    // here for the next round.
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> request;
        auto [read_error, read] = co_await http::async_read(stream, buffer, request, token);
        if (read_error) co_return;
        http::response<http::string_body> response(http::status::ok, 11);
        response.set(http::field::content_type, "application/json");
        response.set("X-Connection", std::to_string(connection));
        response.body() = R"({"secure": true})";
        // Kept open only if the test asked for it and the client's request allows it. Otherwise
        // the answer announces the close and the loop is left for the shutdown at the end.
        response.keep_alive(keep_alive_.has_value() && request.keep_alive());
        response.prepare_payload();
        auto [write_error, written] = co_await http::async_write(stream, response, token);
        if (write_error) co_return;
        if (!response.keep_alive()) break;
        // Bytes left in the buffer already belong to the next request, so the socket might never
        // become readable for them and the connection would wrongly pass for idle. keep_alive_ is
        // set whenever this line is reached, as the check above leaves the loop otherwise.
        if (buffer.size() == 0 && !co_await next_request_in_time(stream.next_layer().socket())) {
            if (keep_alive_->how == IdleClose::CloseNotify) {
                // Sends close_notify, then waits briefly for the client's own.
                stream.next_layer().expires_after(std::chrono::milliseconds(100));
                co_await stream.async_shutdown(token);
            }
            // Closed before it is counted, so a test that sees the count knows the TCP close has
            // been done.
            stream.next_layer().socket().close();
            idle_closed();
            co_return;
        }
    }
    co_await stream.async_shutdown(token);
}

asio::awaitable<void> TlsTestServer::accept_loop() {
    for (;;) {
        auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
        if (error) co_return;
        // Each connection runs as its own coroutine, so one that waits does not hold up the next
        // accept. The increment comes first, which makes the first connection number 1.
        asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket), ++accepted_), asio::detached);
    }
}

void TlsTestServer::idle_closed() {
    {
        std::lock_guard lock(mutex_);
        // Changed under the mutex that the waiting test thread holds while it checks the count;
        // otherwise a wake-up could slip in between its check and its wait.
        ++idle_closes_;
    }
    changed_.notify_all();
}

bool TlsTestServer::wait_for_idle_closes(unsigned count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting, so closes that happened earlier count too, and a
    // spurious wake-up does not end the wait.
    return changed_.wait_for(lock, timeout, [&] { return idle_closes_ >= count; });
}

TlsTestServer::TlsTestServer(const std::filesystem::path& certificate, const std::filesystem::path& key,
                             std::optional<KeepAlive> keep_alive)
    : context_(asio::ssl::context::tls_server),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      keep_alive_(keep_alive) {
    context_.use_certificate_chain_file(certificate.string());
    context_.use_private_key_file(key.string(), asio::ssl::context::pem);
    // The acceptor was bound to port 0, which lets the system pick a free one. The real number is
    // read before the thread starts, so port() needs no lock.
    port_ = acceptor_.local_endpoint().port();
    // Queued before run() starts, because run() returns at once when there is no work.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

TlsTestServer::~TlsTestServer() {
    // Makes run() return without waiting for open connections. The join must follow before the
    // members are destroyed, since the thread still uses them until then.
    io_.stop();
    thread_.join();
}

}  // namespace ostrelle::testing
