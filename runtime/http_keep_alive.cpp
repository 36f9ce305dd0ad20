// The keep-alive HTTP client: idle connections per origin, reused across requests.
#include "runtime/http_keep_alive.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <fmt/format.h>

#include "runtime/http_wire.hpp"
#include "runtime/net_endpoint.hpp"

namespace ostrelle::http {

namespace beast = boost::beast;

struct KeepAliveClient::Connection {
    std::string origin;
    std::optional<beast::tcp_stream> plain;
    std::optional<wire::TlsStream> secure;
    beast::flat_buffer buffer;
    steady_clock::time_point idle_since;

    asio::ip::tcp::socket& socket() { return plain ? plain->socket() : secure->next_layer().socket(); }

    // A server may close a connection while it waits unused. Between answers it has
    // nothing to say, so anything waiting is the start of its close: an end of stream,
    // an error, or on TLS its close_notify (session tickets come before the first
    // answer and are read with it).
    bool usable() {
        char byte = 0;
        const auto got = ::recv(socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    task<wire::Answer> exchange(const wire::WireRequest& wire_request, const Request& request,
                                const net::Endpoint& endpoint) {
        if (plain) co_return co_await wire::exchange(*plain, buffer, wire_request, request, endpoint);
        co_return co_await wire::exchange(*secure, buffer, wire_request, request, endpoint);
    }
};

namespace {

std::string origin_of(const net::Endpoint& endpoint) {
    return fmt::format("{}://{}:{}", endpoint.tls ? "https" : "http", endpoint.host, endpoint.port);
}

// Sending one of these twice has the effect of sending it once (RFC 9110, 9.2.2).
bool idempotent(const std::string& method) {
    static constexpr std::array<std::string_view, 6> methods{"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"};
    return std::find(methods.begin(), methods.end(), method) != methods.end();
}

}  // namespace

KeepAliveClient::KeepAliveClient(std::size_t max_idle, std::chrono::milliseconds idle_limit)
    : max_idle_(max_idle), idle_limit_(idle_limit) {}

KeepAliveClient::~KeepAliveClient() = default;

void KeepAliveClient::close() {
    closed_ = true;
    idle_.clear();
}

std::unique_ptr<KeepAliveClient::Connection> KeepAliveClient::take_idle(const std::string& origin) {
    // The most recently used first: it is the least likely to have been closed.
    while (true) {
        auto found = std::find_if(idle_.rbegin(), idle_.rend(), [&](const auto& c) { return c->origin == origin; });
        if (found == idle_.rend()) return nullptr;
        auto connection = std::move(*found);
        idle_.erase(std::next(found).base());
        if (steady_clock::now() - connection->idle_since < idle_limit_ && connection->usable()) return connection;
    }
}

task<std::unique_ptr<KeepAliveClient::Connection>> KeepAliveClient::open(const Request& request,
                                                                         const net::Endpoint& endpoint) {
    auto executor = co_await asio::this_coro::executor;
    auto connection = std::make_unique<Connection>();
    connection->origin = origin_of(endpoint);
    if (endpoint.tls) {
        if (!tls_context_) tls_context_ = std::make_unique<asio::ssl::context>(net::make_tls_context());
        connection->secure.emplace(executor, *tls_context_);
        co_await wire::open_tls(*connection->secure, request, endpoint);
    } else {
        connection->plain.emplace(executor);
        co_await wire::open_plain(*connection->plain, request, endpoint);
    }
    co_return connection;
}

task<Response> KeepAliveClient::send(Request request) {
    if (closed_) throw HttpError("The HTTP client is closed; it sends no more requests");
    wire::ObservedRequest observed(request);
    const auto endpoint = net::parse_endpoint(request.url, "http", "https", request.query);
    const auto wire_request = wire::build_request(request, endpoint, true);
    auto connection = take_idle(origin_of(endpoint));
    std::optional<wire::Answer> answer;
    if (connection) {
        try {
            answer = co_await connection->exchange(wire_request, request, endpoint);
        } catch (const wire::ConnectionLost& lost) {
            // The server had let the kept connection go, perhaps after it read the
            // request and acted on it: only a request it cannot have taken, or one whose
            // repetition does no harm, goes again on a fresh connection.
            if (!lost.request_unsent() && !idempotent(request.method)) throw;
        }
    }
    if (!answer) {
        connection = co_await open(request, endpoint);
        answer = co_await connection->exchange(wire_request, request, endpoint);
    }
    observed.answered(answer->response.status);
    if (answer->reusable && !closed_ && idle_.size() < max_idle_) {
        connection->idle_since = steady_clock::now();
        idle_.push_back(std::move(connection));
    }
    co_return std::move(answer->response);
}

}  // namespace ostrelle::http
