#pragma once
// An HTTPS server on 127.0.0.1 for TLS tests: serves a certificate of the test's
// choosing and answers every request 200 with {"secure": true}. Runs on a thread of
// its own; failed handshakes are simply dropped.
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace ostrelle::testing {

class TlsTestServer {
public:
    TlsTestServer(const std::filesystem::path& certificate, const std::filesystem::path& key);
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    unsigned short port() const { return port_; }

private:
    boost::asio::io_context io_;
    boost::asio::ssl::context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::thread thread_;
};

}  // namespace ostrelle::testing
