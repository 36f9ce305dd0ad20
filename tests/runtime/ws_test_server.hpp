#pragma once
// A WebSocket server on 127.0.0.1 for client tests. Every connection's HTTP upgrade
// request is read and handed, with its stream, to the test's session coroutine, which
// decides how to misbehave. Runs on a thread of its own until destroyed.
#include <functional>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace ostrelle::testing {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;
using WsSession = std::function<boost::asio::awaitable<void>(boost::beast::tcp_stream, UpgradeRequest)>;

class WsTestServer {
public:
    explicit WsTestServer(WsSession session);
    ~WsTestServer();
    WsTestServer(const WsTestServer&) = delete;
    WsTestServer& operator=(const WsTestServer&) = delete;

    // "ws://127.0.0.1:PORT"
    std::string base_url() const;

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    WsSession session_;
    std::thread thread_;
};

}  // namespace ostrelle::testing
