#pragma once
// What the HTTP and WebSocket clients share: reading a URL into the parts a
// connection needs, name resolution and connecting under a deadline, TLS set-up
// with the system's certificate store, and error texts a person can act on.
#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/async.hpp"
#include "runtime/http_client.hpp"

namespace ostrelle::net {

struct Endpoint {
    bool tls = false;
    std::string host;         // without brackets around an IPv6 address
    std::string port;         // the URL's port, or the scheme's default
    std::string host_header;  // host and port as the URL writes them
    std::string target;       // path and query, as sent on the request line
    // The URL without query, fragment or user info: safe for logs and error texts.
    std::string display;
};

// Reads url for one of the two schemes given (plain, secure), e.g. "http"/"https".
// query is appended to the URL's own query, percent-encoded. Throws http::HttpError
// when the URL is not usable.
Endpoint parse_endpoint(std::string_view url, std::string_view plain_scheme, std::string_view secure_scheme,
                        const http::Fields& query = {});

// Resolves and connects, each step bounded by the time left until deadline. A
// cancellation of the calling task aborts either step.
task<void> connect(boost::beast::tcp_stream& stream, const Endpoint& endpoint,
                   steady_clock::time_point deadline, std::chrono::milliseconds timeout);

// What our HTTP and WebSocket clients call themselves.
inline constexpr std::string_view USER_AGENT = "ostrelle-agent/1.0";

// A client context that verifies peers against the system's certificate store
// (SSL_CERT_FILE and SSL_CERT_DIR are honoured, as OpenSSL does everywhere).
asio::ssl::context make_tls_context();

// Sets SNI (for host names) and host name verification on a TLS stream before its
// handshake.
void prepare_tls(asio::ssl::stream<boost::beast::tcp_stream>& stream, const Endpoint& endpoint);

// The failure of a TLS handshake, with OpenSSL's verification verdict when there is one.
http::HttpError tls_error(const boost::system::error_code& error,
                          asio::ssl::stream<boost::beast::tcp_stream>& stream, const Endpoint& endpoint,
                          std::chrono::milliseconds timeout);

http::HttpError timeout_error(std::chrono::milliseconds timeout, const Endpoint& endpoint);

// Rethrows a cancellation as operation_aborted; anything else becomes HttpError with
// "{error} {doing}".
[[noreturn]] void fail(const boost::system::error_code& error, std::string_view doing);

// Header names and values must not carry line breaks: they would start a header of
// their own on the wire.
void check_header(std::string_view name, std::string_view value);

}  // namespace ostrelle::net
