// An HTTPS server on loopback for TLS tests.
#include "tls_test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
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

namespace {

asio::awaitable<void> serve(tcp::socket socket, asio::ssl::context& context) {
    asio::ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), context);
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, token);
    if (handshake_error) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_error, read] = co_await http::async_read(stream, buffer, request, token);
    if (read_error) co_return;
    http::response<http::string_body> response(http::status::ok, 11);
    response.set(http::field::content_type, "application/json");
    response.body() = R"({"secure": true})";
    response.prepare_payload();
    co_await http::async_write(stream, response, token);
    co_await stream.async_shutdown(token);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::ssl::context& context) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (error) co_return;
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), context), asio::detached);
    }
}

}  // namespace

TlsTestServer::TlsTestServer(const std::filesystem::path& certificate, const std::filesystem::path& key)
    : context_(asio::ssl::context::tls_server), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    context_.use_certificate_chain_file(certificate.string());
    context_.use_private_key_file(key.string(), asio::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(acceptor_, context_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

TlsTestServer::~TlsTestServer() {
    io_.stop();
    thread_.join();
}

}  // namespace ostrelle::testing
