#pragma once
// A routed HTTP/1.1 server for tests and the demo, bound to 127.0.0.1 and run on a
// thread of its own with its own io_context, so a test whose own loop is busy (driving
// Firefox, running the worker) is still served.
//
//   HttpServer server;
//   server.route("GET", "/ping", [](const Request&) { return Response::text("pong"); });
//   server.route_prefix("POST", "/projects/", [](const Request& r) {
//       return Response::json({{"path", r.path}});
//   });
//   server.start();                      // port 0: a free port is picked
//   server.base_url();                   // "http://127.0.0.1:40123"
//   auto seen = server.wait_for_request( // waits for an event, not for luck
//       [](const Request& r) { return r.path == "/ping"; }, std::chrono::seconds(5));
//
// Routing: an exact route (method + path) wins over prefix routes; among prefix
// routes the longest prefix wins. Method "*" matches any method. Unrouted requests get
// 404 with a text naming method and path; a handler that throws gives 500 with the
// exception's text. Routes may be added or replaced while the server runs.
//
// Handlers run on the server's thread, one at a time; state they share with the test
// thread needs its own lock. Every request is appended to a log before its handler
// runs (requests(), wait_for_request()).
//
// Delays and hangs: Response::with_delay holds an answer; Response::hang never answers
// (the connection stays open until the client gives up or the server stops).
//
// WebSocket: route_upgrade hands an upgrade request for a path, with its TCP stream,
// to a coroutine of the caller's on the server's io_context (accept it with
// websocket::stream<beast::tcp_stream>(std::move(stream)).async_accept(request, ...)).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "standins/common/request.hpp"
#include "standins/common/response.hpp"

namespace ostrelle::standins {

using Handler = std::function<Response(const Request&)>;
using UpgradeHandler = std::function<boost::asio::awaitable<void>(
    boost::beast::tcp_stream stream, boost::beast::http::request<boost::beast::http::string_body> request)>;

class HttpServer {
public:
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void route(std::string method, std::string path, Handler handler);
    void route_prefix(std::string method, std::string prefix, Handler handler);
    void route_upgrade(std::string path, UpgradeHandler handler);

    // Binds 127.0.0.1:port (0 picks a free one) and starts serving; once per object.
    // Throws std::runtime_error naming the port when it cannot bind.
    void start(unsigned short port = 0);
    // Closes every connection and joins the thread; safe to call twice.
    void stop();

    unsigned short port() const { return port_; }
    // "http://127.0.0.1:PORT"
    std::string base_url() const;
    // The server's own io_context, for work that must run beside the handlers; it
    // lives until stop().
    boost::asio::io_context& io_context() { return *io_; }

    // Snapshot of every request received so far, in arrival order.
    std::vector<Request> requests() const;
    void clear_requests();
    // The first logged request (earlier ones included) that satisfies match, waiting
    // up to timeout for it to arrive; nullopt when none did.
    std::optional<Request> wait_for_request(const std::function<bool(const Request&)>& match,
                                            std::chrono::milliseconds timeout) const;
    // Waits up to timeout until ready holds for the whole log (checked under the log's
    // lock, at once and after every arrival); false when it never did.
    bool wait_until(const std::function<bool(const std::vector<Request>&)>& ready,
                    std::chrono::milliseconds timeout) const;
    // Waits up to timeout until count answers' unasked bytes (Response::unasked_after)
    // have been written; false when they were not.
    bool wait_for_unasked_writes(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    // path or prefix -> method ("*" for any) -> handler
    using RouteTable = std::map<std::string, std::map<std::string, Handler>>;

    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, std::uint64_t connection);
    Response dispatch(const Request& request) const;
    std::optional<UpgradeHandler> upgrade_handler(const std::string& path) const;
    void log_request(const Request& request);

    std::unique_ptr<boost::asio::io_context> io_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::thread thread_;
    unsigned short port_ = 0;
    std::uint64_t connections_accepted_ = 0;

    mutable std::mutex routes_mutex_;
    RouteTable exact_routes_;
    RouteTable prefix_routes_;
    std::map<std::string, UpgradeHandler> upgrade_routes_;

    mutable std::mutex log_mutex_;
    mutable std::condition_variable log_changed_;
    std::vector<Request> log_;
    std::size_t unasked_writes_ = 0;
};

}  // namespace ostrelle::standins
