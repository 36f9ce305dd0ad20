#pragma once
// An HTTPS server on 127.0.0.1 for TLS tests: serves a certificate of the test's
// choosing and answers every request 200 with {"secure": true}. Runs on a thread of
// its own; failed handshakes are simply dropped.
//
// By default each connection carries one request and ends with close_notify. With
// KeepAlive it carries requests until it has waited idle_close for the next one, then
// ends the way the test chose; every answer names its connection in X-Connection
// (1, 2, ... in the order accepted).
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace ostrelle::testing {

class TlsTestServer {
public:
    enum class IdleClose {
        CloseNotify,         // the orderly TLS end, then the TCP close
        WithoutCloseNotify,  // the TCP close alone
    };
    struct KeepAlive {
        std::chrono::milliseconds idle_close;
        IdleClose how = IdleClose::CloseNotify;
    };

    TlsTestServer(const std::filesystem::path& certificate, const std::filesystem::path& key,
                  std::optional<KeepAlive> keep_alive = std::nullopt);
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    unsigned short port() const { return port_; }
    // Waits until count connections have been ended for their idleness, their TCP
    // close included; false when that did not happen within timeout.
    bool wait_for_idle_closes(unsigned count, std::chrono::milliseconds timeout);

private:
    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket, unsigned connection);
    boost::asio::awaitable<bool> next_request_in_time(boost::asio::ip::tcp::socket& socket);
    void idle_closed();

    boost::asio::io_context io_;
    boost::asio::ssl::context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::optional<KeepAlive> keep_alive_;
    unsigned short port_ = 0;
    unsigned accepted_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned idle_closes_ = 0;
    std::thread thread_;
};

}  // namespace ostrelle::testing
