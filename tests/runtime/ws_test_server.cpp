// A WebSocket server on loopback for client tests.
#include "ws_test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

namespace ostrelle::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Takes the session by value, so the callable stays alive in this frame for as long as the
// coroutine it started.
asio::awaitable<void> read_upgrade(tcp::socket socket, WsSession session) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    UpgradeRequest request;
    auto [error, read] = co_await beast::http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    co_await session(std::move(stream), std::move(request));
}

// Both references point to members of WsTestServer, which therefore must outlive this loop.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const WsSession& session) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (error) co_return;
        // Sessions run side by side, and the empty handler drops their exceptions, so one failed
        // session doesn't end the server.
        asio::co_spawn(acceptor.get_executor(), read_upgrade(std::move(socket), session),
                       [](std::exception_ptr) {});
    }
}

}  // namespace

WsTestServer::WsTestServer(WsSession session)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), session_(std::move(session)) {
    // Queued before the thread starts; without pending work run() would return at once.
    asio::co_spawn(io_, accept_loop(acceptor_, session_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

WsTestServer::~WsTestServer() {
    // Makes run() return even with sessions still suspended, such as an hour-long wait; join()
    // would otherwise block on them.
    io_.stop();
    thread_.join();
}

std::string WsTestServer::base_url() const {
    // The acceptor was bound to port 0, so the real port has to be asked for.
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
}

}  // namespace ostrelle::testing
