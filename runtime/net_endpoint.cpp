// URL parts, name resolution and connecting under a deadline, TLS set-up.
#include "runtime/net_endpoint.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "runtime/text.hpp"

namespace ostrelle::net {

namespace beast = boost::beast;
namespace urls = boost::urls;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// Everything but the unreserved characters is escaped, so "+", "&" and "=" in a
// key or value reach the server as themselves, whatever decoding it applies.
std::string encode_component(std::string_view text) {
    // Space becomes %20 and "+" becomes %2B: "a+b c" gives "a%2Bb%20c". Bytes outside ASCII are
    // escaped one by one, so UTF-8 text survives as its percent-encoded bytes.
    return urls::encode(text, urls::unreserved_chars);
}

// Asks the address parser instead of looking at the characters, so IPv4 and IPv6 literals are both
// recognised. The host must come without brackets, the way Endpoint::host keeps it.
bool is_ip_address(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

// The scheme is lowered before it is compared, so both scheme arguments must be given in lower
// case. The checks run from syntax to scheme to host, and each failure throws before the caller
// has opened a connection.
Endpoint parse_endpoint(std::string_view url, std::string_view plain_scheme, std::string_view secure_scheme,
                        const http::Fields& query) {
    auto parsed = urls::parse_uri(url);
    if (!parsed) {
        // The text may hold a key in its query; name only what comes before it.
        auto shown = url.substr(0, url.find('?'));
        throw http::HttpError(fmt::format("Not a valid URL: {} ({})", shown, parsed.error().message()));
    }
    urls::url u(*parsed);
    auto scheme = text::to_lower_ascii(std::string(u.scheme()));

    Endpoint endpoint;
    // Built from host, port and path alone, which keeps user info and query out of it. It is
    // filled before the scheme and host checks because their error texts quote it.
    endpoint.display = fmt::format("{}://{}{}", scheme, std::string_view(u.encoded_host_and_port()),
                                   std::string_view(u.encoded_path()));
    if (scheme == secure_scheme) {
        endpoint.tls = true;
    } else if (scheme != plain_scheme) {
        throw http::HttpError(fmt::format("Not a {} or {} URL: {}", plain_scheme, secure_scheme, endpoint.display));
    }
    endpoint.host = u.host_address();
    // An empty host must stop here: OpenSSL takes an empty name as no name to check, so
    // prepare_tls would leave the peer's name unverified.
    if (endpoint.host.empty()) throw http::HttpError(fmt::format("No host in URL: {}", endpoint.display));
    endpoint.port = u.has_port() ? std::string(u.port()) : std::string(endpoint.tls ? "443" : "80");
    endpoint.host_header = u.encoded_host_and_port();

    // The URL's own query is already encoded and is copied as it stands; only the added pairs are
    // encoded. With "x=1" in the URL and a pair k, "a b", the target ends in "?x=1&k=a%20b".
    std::string encoded_query(u.encoded_query());
    for (const auto& [key, value] : query) {
        if (!encoded_query.empty()) encoded_query += '&';
        encoded_query += encode_component(key);
        encoded_query += '=';
        encoded_query += encode_component(value);
    }
    // A request line needs a path, so an empty one is sent as "/".
    endpoint.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    // has_query() is also true for a URL that ends in a bare "?", and that "?" is then kept in the
    // target.
    if (u.has_query() || !query.empty()) endpoint.target += "?" + encoded_query;
    return endpoint;
}

// Only deadline limits the waiting; timeout is the span that the error text names. On return the
// stream's expiry is still set to deadline, so the caller has to move or clear it before using the
// stream for longer.
task<void> connect(beast::tcp_stream& stream, const Endpoint& endpoint, steady_clock::time_point deadline,
                   std::chrono::milliseconds timeout) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);

    // The resolver ignores per-operation cancellation, so both the deadline and a
    // cancellation of the calling task reach it through cancel().
    asio::steady_timer deadline_timer(executor, deadline);
    bool timed_out = false;
    deadline_timer.async_wait([&timed_out, &resolver](error_code ec) {
        // An error here means the wait was cancelled because resolution had finished first, which
        // is no timeout.
        if (ec) return;
        timed_out = true;
        resolver.cancel();
    });
    auto cancellation_slot = (co_await asio::this_coro::cancellation_state).slot();
    if (cancellation_slot.is_connected()) {
        cancellation_slot.assign([&resolver](asio::cancellation_type) { resolver.cancel(); });
    }
    auto [resolve_error, results] =
        co_await resolver.async_resolve(endpoint.host, endpoint.port, asio::as_tuple(asio::use_awaitable));
    // The slot's handler refers to the local resolver, so it is removed as soon as the resolution
    // is over.
    if (cancellation_slot.is_connected()) cancellation_slot.clear();
    deadline_timer.cancel();
    // The deadline and a task cancellation both end the resolution with operation_aborted; only
    // the flag tells them apart. It is therefore tested first, or a timeout would be passed on as
    // a cancellation.
    if (timed_out) throw timeout_error(timeout, endpoint);
    if (resolve_error == asio::error::operation_aborted) fail(resolve_error, "");
    if (resolve_error) {
        throw http::HttpError(fmt::format("Could not resolve host {}: {}", endpoint.host, resolve_error.message()));
    }

    // The same absolute deadline is used again, so time spent on resolving is taken from
    // connecting. From here the stream's own timer does the work and reports
    // beast::error::timeout.
    stream.expires_at(deadline);
    // The resolved addresses are tried in turn until one accepts; the deadline covers all the
    // attempts together.
    auto [connect_error, connected] = co_await stream.async_connect(results, asio::as_tuple(asio::use_awaitable));
    if (connect_error == beast::error::timeout) throw timeout_error(timeout, endpoint);
    if (connect_error) fail(connect_error, fmt::format("connecting to {}:{}", endpoint.host, endpoint.port));
    // Turns off Nagle's algorithm, so a small write is not held back until earlier data is
    // acknowledged.
    stream.socket().set_option(tcp::no_delay(true));
}

asio::ssl::context make_tls_context() {
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.set_default_verify_paths();
    // With verify_peer a certificate chain that does not verify fails the handshake. The context
    // knows no host; prepare_tls adds the name check to each stream.
    context.set_verify_mode(asio::ssl::verify_peer);
    return context;
}

void prepare_tls(asio::ssl::stream<beast::tcp_stream>& stream, const Endpoint& endpoint) {
    // SNI carries host names only; an address literal is not sent.
    if (!is_ip_address(endpoint.host) && !SSL_set_tlsext_host_name(stream.native_handle(), endpoint.host.c_str())) {
        throw http::HttpError(fmt::format("Could not set the TLS server name {}", endpoint.host));
    }
    // OpenSSL's own name check, so a mismatch is reported as such.
    X509_VERIFY_PARAM* checks = SSL_get0_param(stream.native_handle());
    // A wildcard must stand for a whole label: "*.example.com" can match, "w*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(checks, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An address is compared with the certificate's IP entries and a name with its host names, so
    // each needs its own call. Length 0 tells OpenSSL to measure the terminated string itself.
    bool named = is_ip_address(endpoint.host) ? X509_VERIFY_PARAM_set1_ip_asc(checks, endpoint.host.c_str())
                                              : X509_VERIFY_PARAM_set1_host(checks, endpoint.host.c_str(), 0);
    if (!named) throw http::HttpError(fmt::format("Could not set the TLS peer name {}", endpoint.host));
}

http::HttpError tls_error(const error_code& error, asio::ssl::stream<beast::tcp_stream>& stream,
                          const Endpoint& endpoint, std::chrono::milliseconds timeout) {
    if (error == beast::error::timeout) return timeout_error(timeout, endpoint);
    std::string verdict;
    // The verdict is also X509_V_OK when the handshake broke off for another reason, such as a
    // reset connection; then nothing is appended and the error's own text stands alone.
    long verify_result = SSL_get_verify_result(stream.native_handle());
    if (verify_result != X509_V_OK) {
        verdict = fmt::format(": {}", X509_verify_cert_error_string(verify_result));
    }
    return http::HttpError(fmt::format("TLS handshake with {}:{} failed: {}{}", endpoint.host, endpoint.port,
                                       error.message(), verdict));
}

http::HttpError timeout_error(std::chrono::milliseconds timeout, const Endpoint& endpoint) {
    // The number is the configured limit, not the time that has really passed.
    return http::HttpError(fmt::format("Timed out after {} ms waiting for {}", timeout.count(), endpoint.display));
}

void fail(const error_code& error, std::string_view doing) {
    // A cancellation keeps its own exception type, so callers that catch HttpError do not mistake
    // it for a network failure. doing is unused in this case, which is why callers may pass an
    // empty text.
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
    throw http::HttpError(fmt::format("{} {}", error.message(), doing));
}

void check_header(std::string_view name, std::string_view value) {
    auto breaks = [](std::string_view s) { return s.find_first_of("\r\n", 0) != std::string_view::npos; };
    // An empty value is allowed, an empty name is not.
    if (name.empty() || breaks(name) || breaks(value) || value.find('\0') != std::string_view::npos) {
        // Only the name is quoted, cut to 40 code points; the value stays out of the error text
        // because it may be a credential.
        throw http::HttpError(fmt::format("Header \"{}\" holds a line break or is unnamed; it is not sent",
                                          text::cut(std::string(name), 40)));
    }
}

}  // namespace ostrelle::net
