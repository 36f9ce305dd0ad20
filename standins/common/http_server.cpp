// The routed loopback HTTP/1.1 server that the stand-ins share.
#include "standins/common/http_server.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

namespace ostrelle::standins {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

// Generous for forms and JSON, small enough that a runaway client cannot fill memory.
constexpr std::uint64_t MAX_BODY_BYTES = 16 * 1024 * 1024;

// The handler for method on one entry of a route table: the method's own, else "*".
const Handler* handler_for(const std::map<std::string, Handler>& by_method, const std::string& method) {
    // The result points into the route table, so it is good only while routes_mutex_ is held;
    // dispatch copies the handler before it lets go of the lock.
    if (auto found = by_method.find(method); found != by_method.end()) return &found->second;
    if (auto any = by_method.find("*"); any != by_method.end()) return &any->second;
    return nullptr;
}

// Holds a connection whose request is never answered until the client closes it.
asio::awaitable<void> wait_for_close(beast::tcp_stream& stream) {
    // The loop has no normal exit. The client's close makes the read throw, which unwinds into the
    // catch in serve_connection, and anything the client sends before that is read and discarded.
    char byte = 0;
    for (;;) co_await stream.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
}

// The head at once, then the body piece by piece, each piece after the pause.
asio::awaitable<void> write_dribbled(beast::tcp_stream& stream, bhttp::response<bhttp::string_body>& out,
                                     Response::Dribble dribble) {
    // The serializer sends only the head. The body then goes out as raw bytes, which matches the
    // framing because prepare_payload has already announced its full length.
    bhttp::response_serializer<bhttp::string_body> head(out);
    co_await bhttp::async_write_header(stream, head, asio::use_awaitable);
    const auto& body = out.body();
    asio::steady_timer timer(stream.get_executor());
    // The last piece may be shorter: a body of 10 bytes in pieces of 4 goes out as 4, 4 and 2. An
    // empty body sends the head alone, with no pause.
    for (std::size_t at = 0; at < body.size(); at += dribble.piece_bytes) {
        timer.expires_after(dribble.pause);
        co_await timer.async_wait(asio::use_awaitable);
        const auto piece = asio::buffer(body.data() + at, std::min(dribble.piece_bytes, body.size() - at));
        co_await asio::async_write(stream, piece, asio::use_awaitable);
    }
}

}  // namespace

// The acceptor is built on *io_, so io_ has to stay declared before acceptor_ in the class. No
// port is opened until start().
HttpServer::HttpServer()
    : io_(std::make_unique<asio::io_context>()), acceptor_(std::make_unique<tcp::acceptor>(*io_)) {}

// Destroying a std::thread that is still joinable terminates the process, so the join in stop()
// has to happen first.
HttpServer::~HttpServer() { stop(); }

// Registering the same method and path again replaces the earlier handler. A request already being
// handled keeps the copy that dispatch made.
void HttpServer::route(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(routes_mutex_);
    exact_routes_[std::move(path)][std::move(method)] = std::move(handler);
}

// The prefix is compared as plain text, not by path segment: "/proj" also matches "/projects",
// while "/proj/" does not.
void HttpServer::route_prefix(std::string method, std::string prefix, Handler handler) {
    std::lock_guard lock(routes_mutex_);
    prefix_routes_[std::move(prefix)][std::move(method)] = std::move(handler);
}

// Upgrade routes match the exact path only; they have no prefix or method form.
void HttpServer::route_upgrade(std::string path, UpgradeHandler handler) {
    std::lock_guard lock(routes_mutex_);
    upgrade_routes_[std::move(path)] = std::move(handler);
}

void HttpServer::start(unsigned short port) {
    // A null io_ means stop() has already torn the server down, so a stopped server cannot be
    // started again either.
    if (thread_.joinable() || !io_) throw std::logic_error("HttpServer::start called twice");
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    boost::system::error_code error;
    acceptor_->open(endpoint.protocol(), error);
    // Each step runs only if the one before it succeeded, so the message below reports the first
    // failure. reuse_address has to be set before bind to have an effect on it; it lets a new
    // server take a port whose old connections are still winding down.
    if (!error) acceptor_->set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor_->bind(endpoint, error);
    if (!error) acceptor_->listen(asio::socket_base::max_listen_connections, error);
    if (error) throw std::runtime_error(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, error.message()));
    // With port 0 the system chooses the port at bind, so the real number has to be read back from
    // the socket.
    port_ = acceptor_->local_endpoint().port();
    // Spawned before the thread starts, because run() returns at once when the context has no
    // work.
    asio::co_spawn(*io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_->run(); });
}

void HttpServer::stop() {
    // Covers both a second call and a server that never started.
    if (!thread_.joinable()) return;
    // Makes run() return without waiting for pending operations. The join must come before the
    // resets below, since the server's thread uses both objects until it ends.
    io_->stop();
    thread_.join();
    // Destroying the context ends every pending connection, hanging ones included.
    acceptor_.reset();
    // Goes after the acceptor, which refers to this context.
    io_.reset();
}

std::string HttpServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<Request> HttpServer::requests() const {
    std::lock_guard lock(log_mutex_);
    return log_;
}

// Leaves unasked_writes_ as it is, so that count keeps running over the server's whole life.
void HttpServer::clear_requests() {
    std::lock_guard lock(log_mutex_);
    log_.clear();
}

bool HttpServer::wait_until(const std::function<bool(const std::vector<Request>&)>& ready,
                            std::chrono::milliseconds timeout) const {
    std::unique_lock lock(log_mutex_);
    // ready runs with log_mutex_ held, so it must not call requests() or any other method that
    // takes this lock: the mutex is not recursive. It is checked once more when the timeout
    // expires.
    return log_changed_.wait_for(lock, timeout, [&] { return ready(log_); });
}

bool HttpServer::wait_for_unasked_writes(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(log_mutex_);
    // Shares log_changed_ with the request log, so an arriving request also wakes this wait, and
    // the condition is simply checked again.
    return log_changed_.wait_for(lock, timeout, [&] { return unasked_writes_ >= count; });
}

std::optional<Request> HttpServer::wait_for_request(const std::function<bool(const Request&)>& match,
                                                    std::chrono::milliseconds timeout) const {
    std::optional<Request> found;
    wait_until(
        [&](const std::vector<Request>& log) {
            const auto it = std::find_if(log.begin(), log.end(), match);
            // Copied while wait_until still holds the lock, because a later arrival or
            // clear_requests() can invalidate the iterator.
            if (it != log.end()) found = *it;
            return found.has_value();
        },
        timeout);
    return found;
}

void HttpServer::log_request(const Request& request) {
    {
        std::lock_guard lock(log_mutex_);
        log_.push_back(request);
    }
    // Notified after the lock is released, so that a woken waiter does not block on it straight
    // away.
    log_changed_.notify_all();
}

asio::awaitable<void> HttpServer::accept_loop() {
    for (;;) {
        boost::system::error_code error;
        auto socket = co_await acceptor_->async_accept(asio::redirect_error(asio::use_awaitable, error));
        // Closing the acceptor ends the loop; other accept errors only skip that one attempt.
        if (error == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
        if (error) continue;
        // Sends small writes without waiting to merge them, which keeps dribbled pieces apart. A
        // failure here is ignored, and error starts afresh on the next round.
        socket.set_option(tcp::no_delay(true), error);
        // Each connection gets its own coroutine, so one that hangs or waits on a timer does not
        // hold up the others. Numbers start at 1, and the counter needs no lock because only this
        // loop changes it.
        asio::co_spawn(*io_, serve_connection(std::move(socket), ++connections_accepted_), asio::detached);
    }
}

asio::awaitable<void> HttpServer::serve_connection(tcp::socket socket, std::uint64_t connection) {
    beast::tcp_stream stream(std::move(socket));
    // Lives outside the loop because a read can take in the start of the next request, which has
    // to be there for the next round.
    beast::flat_buffer buffer;
    try {
        for (;;) {
            // A parser handles a single message, so each request on a kept connection needs a new
            // one.
            bhttp::request_parser<bhttp::string_body> parser;
            parser.body_limit(MAX_BODY_BYTES);
            co_await bhttp::async_read(stream, buffer, parser, asio::use_awaitable);
            auto request = Request::from_beast(parser.get());
            // Requests sent over the same kept connection share this number, which lets a test
            // tell reuse from a new connection.
            request.connection = connection;
            request.received = std::chrono::system_clock::now();
            log_request(request);

            if (beast::websocket::is_upgrade(parser.get())) {
                // An upgrade request for a path without an upgrade route goes on to dispatch like
                // any other request. The handler copy stays in this frame until its coroutine
                // ends, so its captures outlive a route replaced meanwhile.
                if (auto handler = upgrade_handler(request.path)) {
                    // The stream is moved out and the parser emptied here, so neither may be used
                    // afterwards.
                    co_await (*handler)(std::move(stream), parser.release());
                    co_return;
                }
            }

            auto answer = dispatch(request);
            if (answer.never_answer) {
                co_await wait_for_close(stream);
                co_return;
            }
            if (answer.close_unanswered) co_return;
            // Interim answers go out before the delay, so a client sees them while it is still
            // waiting for the final one.
            for (const auto status : answer.interim) {
                bhttp::response<bhttp::empty_body> early(static_cast<bhttp::status>(status), parser.get().version());
                co_await bhttp::async_write(stream, early, asio::use_awaitable);
            }
            if (answer.delay.count() > 0) {
                // Suspends only this connection; the server's thread goes on serving others.
                asio::steady_timer timer(*io_, answer.delay);
                co_await timer.async_wait(asio::use_awaitable);
            }

            bhttp::response<bhttp::string_body> out;
            out.version(parser.get().version());
            out.result(answer.status);
            // insert keeps repeated names, so an answer can carry several Set-Cookie headers.
            for (auto& [name, value] : answer.headers) out.insert(name, value);
            out.body() = std::move(answer.body);
            // The request decides whether the connection is kept. The version has to be set before
            // this, since HTTP/1.0 and 1.1 express it differently.
            out.keep_alive(parser.get().keep_alive());
            out.prepare_payload();
            // The head announces the whole body, but only the first part follows: with 100 bytes
            // cut at 40, the client gets 40 and then the connection closes. This takes precedence
            // over dribble, bytes_after and unasked_after.
            if (answer.body_cut_at) {
                bhttp::response_serializer<bhttp::string_body> head(out);
                co_await bhttp::async_write_header(stream, head, asio::use_awaitable);
                const auto& body = out.body();
                co_await asio::async_write(stream, asio::buffer(body.data(), std::min(*answer.body_cut_at, body.size())),
                                           asio::use_awaitable);
                co_return;
            }
            if (answer.dribble) {
                co_await write_dribbled(stream, out, *answer.dribble);
            } else if (!answer.bytes_after.empty()) {
                // Response and extra bytes are joined into a single write, so nothing separates
                // them on the sending side. bytes_after is ignored when dribble is set.
                std::ostringstream whole;
                whole << out << answer.bytes_after;
                co_await asio::async_write(stream, asio::buffer(whole.str()), asio::use_awaitable);
            } else {
                co_await bhttp::async_write(stream, out, asio::use_awaitable);
            }
            if (!answer.unasked_after.empty()) {
                // Later than the client's read of the answer, which would otherwise take
                // them with it.
                asio::steady_timer pause(*io_, std::chrono::milliseconds(100));
                co_await pause.async_wait(asio::use_awaitable);
                co_await asio::async_write(stream, asio::buffer(answer.unasked_after), asio::use_awaitable);
                {
                    // Counted only once the write has finished, so a waiter that sees the count
                    // knows the bytes were handed to the connection.
                    std::lock_guard lock(log_mutex_);
                    ++unasked_writes_;
                }
                log_changed_.notify_all();
            }
            if (!out.keep_alive()) {
                boost::system::error_code ignored;
                stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
        }
    } catch (const std::exception&) {
        // The client closed the connection or sent something unreadable; nothing to
        // answer.
    }
}

Response HttpServer::dispatch(const Request& request) const {
    Handler handler;
    {
        std::lock_guard lock(routes_mutex_);
        const Handler* chosen = nullptr;
        // An exact path that has no handler for this method does not end the search; the prefix
        // routes are tried next.
        if (auto exact = exact_routes_.find(request.path); exact != exact_routes_.end())
            chosen = handler_for(exact->second, request.method);
        // The map is ordered, so every prefix of the path comes before its longer
        // forms: the last match is the longest.
        if (!chosen) {
            for (const auto& [prefix, by_method] : prefix_routes_) {
                if (!request.path.starts_with(prefix)) continue;
                // A longer prefix without a handler for this method leaves the shorter match
                // standing. With GET on "/a/" and only POST on "/a/b/", a GET for "/a/b/c" goes to
                // "/a/".
                if (auto found = handler_for(by_method, request.method)) chosen = found;
            }
        }
        // Copied so that the handler runs without the lock. It may then add routes itself, which
        // would otherwise deadlock, and replacing its route cannot destroy it in mid-call.
        if (chosen) handler = *chosen;
    }
    if (!handler) return Response::text(fmt::format("No route for {} {}", request.method, request.path), 404);
    try {
        return handler(request);
    } catch (const std::exception& error) {
        return Response::text(fmt::format("Handler for {} {} failed: {}", request.method, request.path, error.what()),
                              500);
    }
}

std::optional<UpgradeHandler> HttpServer::upgrade_handler(const std::string& path) const {
    std::lock_guard lock(routes_mutex_);
    auto found = upgrade_routes_.find(path);
    if (found == upgrade_routes_.end()) return std::nullopt;
    return found->second;
}

}  // namespace ostrelle::standins
