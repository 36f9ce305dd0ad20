// The WebDriver BiDi link: the reader task, commands matched to answers, events.
#include "browser/bidi_connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <charconv>
#include <optional>

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "runtime/text.hpp"

namespace ostrelle::browser {

namespace beast = boost::beast;
namespace json = boost::json;
using tcp = asio::ip::tcp;

// Sends numbered JSON commands to Firefox over a WebSocket and hands each answer to the coroutine
// that waits for it. command() files a Pending under its id, queues the text and sleeps on the
// entry's timer; read_loop passes what it reads to dispatch, which fills the entry and cancels the
// timer to wake the sleeper. Messages without an integer id go to the event handler. write_loop
// empties the queue, and close() ends both loops and wakes the sleepers. The shared state has no
// lock, so these coroutines must not run in parallel.
struct BidiConnection::Pending {
    Pending(asio::any_io_executor executor, std::string method) : timer(std::move(executor)), method(std::move(method)) {}
    asio::steady_timer timer;
    std::string method;
    std::optional<json::object> result;
    std::optional<BidiError> error;
};

namespace {

// Firefox batches small writes until our delayed ACK goes out; acking at once keeps a
// round trip near a millisecond instead of tens.
void quick_ack(tcp::socket& socket) {
    int on = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

constexpr std::size_t MAX_MESSAGE = 1024u * 1024u * 1024u;  // full-page screenshots are large

// The "id" member of a message's top-level object, read without parsing the whole text
// (which failed): strings, nesting and escapes are skipped as JSON writes them.
std::optional<long long> top_level_id(std::string_view text) {
    // Only keys at depth 1 count, so an id inside params or result is passed over. In
    // {"type":"success","id":7} the colon after type sets after_key, which keeps the value success
    // from being taken for a key; the comma clears it, and the colon after id leads to 7.
    int depth = 0;
    bool after_key = false;
    std::string_view key;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t start = i + 1;
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\') ++i;
            }
            if (depth == 1 && !after_key) key = text.substr(start, i - start);
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
            after_key = false;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ':' && depth == 1) {
            after_key = true;
            if (key != "id") continue;
            std::size_t digits = i + 1;
            while (digits < text.size() && text[digits] == ' ') ++digits;
            long long id = 0;
            const auto [end, error] = std::from_chars(text.data() + digits, text.data() + text.size(), id);
            // A value that is no integer, such as null, or one too large for long long is passed
            // over and the scan goes on.
            if (error == std::errc()) return id;
        } else if (c == ',' && depth == 1) {
            after_key = false;
        }
    }
    return std::nullopt;
}

}  // namespace

BidiConnection::BidiConnection(WebSocket ws) : ws_(std::move(ws)) {}

task<std::shared_ptr<BidiConnection>> BidiConnection::connect(unsigned short port, std::chrono::milliseconds timeout) {
    auto executor = co_await asio::this_coro::executor;
    WebSocket ws(executor);
    auto& stream = beast::get_lowest_layer(ws);
    // One deadline covers the connect and the handshake together.
    stream.expires_after(timeout);
    try {
        co_await stream.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), asio::use_awaitable);
        stream.socket().set_option(tcp::no_delay(true));
        // Firefox accepts only a loopback Host and no Origin header.
        co_await ws.async_handshake(fmt::format("127.0.0.1:{}", port), "/session", asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
        throw DriverError(fmt::format("Cannot open the WebDriver BiDi link to Firefox on port {}: {}", port, e.code().message()));
    }
    // The reader keeps a read open, so a deadline left on the stream would break a link that is
    // merely quiet.
    stream.expires_never();
    // Beast's default limit of 16 MiB would fail the read of a larger message, and a failed read
    // closes the link.
    ws.read_message_max(MAX_MESSAGE);
    ws.text(true);
    auto self = std::shared_ptr<BidiConnection>(new BidiConnection(std::move(ws)));
    asio::co_spawn(executor, self->read_loop(), asio::detached);
    co_return self;
}

task<void> BidiConnection::read_loop() {
    // The reader holds a reference, so the connection lives until the link ends even when its
    // other owners let it go; close() makes the open read fail and so releases it.
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    for (;;) {
        boost::system::error_code ec;
        co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            close(ec == beast::websocket::error::closed || ec == asio::error::eof
                      ? "Firefox closed the WebDriver BiDi link (the browser has exited)"
                      : fmt::format("The WebDriver BiDi link to Firefox broke: {}", ec.message()));
            co_return;
        }
        // Linux does not keep this option set for good, so it is asked for again after each
        // message.
        quick_ack(beast::get_lowest_layer(ws_).socket());
        auto data = buffer.cdata();
        dispatch(std::string_view(static_cast<const char*>(data.data()), data.size()));
        // async_read appends to the buffer; without this the next message would be joined to the
        // old one. The view given to dispatch is valid only up to here.
        buffer.consume(buffer.size());
        if (closed_) co_return;
    }
}

void BidiConnection::dispatch(std::string_view text) {
    json::object message;
    try {
        message = json::parse(text).as_object();
    } catch (const std::exception& e) {
        unreadable(text, e.what());
        return;
    }
    const auto* id = message.if_contains("id");
    if (!id || !id->is_int64()) {
        if (const auto* method = message.if_contains("method"); method && method->is_string() && on_event_) {
            const auto* params = message.if_contains("params");
            on_event_(std::string(method->as_string()), params && params->is_object() ? params->as_object() : json::object{});
        }
        return;
    }
    auto it = pending_.find(id->as_int64());
    if (it == pending_.end()) return;  // its caller gave up already
    auto entry = it->second;
    pending_.erase(it);
    if (const auto* type = message.if_contains("type"); type && *type == "error") {
        std::string code = message.contains("error") ? std::string(message.at("error").as_string()) : "unknown error";
        std::string text_of_error = message.contains("message") && message.at("message").is_string()
                                        ? std::string(message.at("message").as_string())
                                        : std::string();
        entry->error.emplace(code, text_of_error.empty() ? code : fmt::format("{}: {}", code, text_of_error));
    } else {
        const auto* result = message.if_contains("result");
        // A missing result still counts as an answer; left unset, command would take the wake-up
        // for a cancelled caller.
        entry->result = result && result->is_object() ? result->as_object() : json::object{};
    }
    entry->timer.cancel();
}

// A message the JSON reader refuses must not leave its command waiting for its whole
// time-out: the command it answers fails at once, or, when its id cannot be found,
// every command under way (one of them waited for it).
void BidiConnection::unreadable(std::string_view text, const std::string& why) {
    const auto begins = text::cut(text.substr(0, 400), 100);
    auto fail = [&](Pending& entry, const std::string& what) {
        entry.error.emplace("unreadable message", fmt::format("{}: {}; the message begins: {}", what, why, begins));
        entry.timer.cancel();
    };
    if (const auto id = top_level_id(text)) {
        const auto it = pending_.find(*id);
        if (it == pending_.end()) return;
        auto entry = it->second;
        pending_.erase(it);
        fail(*entry, fmt::format("Firefox's answer to {} cannot be read", entry->method));
        return;
    }
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, entry] : pending) {
        fail(*entry, fmt::format("Firefox sent a message that cannot be read while {} waited", entry->method));
    }
}

task<json::object> BidiConnection::command(std::string method, json::object params, std::chrono::milliseconds timeout) {
    auto self = shared_from_this();
    if (closed_) throw DriverError(close_reason_);
    const long long id = next_id_++;
    auto entry = std::make_shared<Pending>(co_await asio::this_coro::executor, method);
    // The timer is both time-out and wake-up: either it runs out, or whoever settles the entry
    // cancels it.
    entry->timer.expires_after(timeout);
    // Filed before the text is sent, so that the answer finds its entry.
    pending_.emplace(id, entry);

    json::object message;
    message["id"] = id;
    message["method"] = method;
    message["params"] = std::move(params);
    outbox_.push_back(json::serialize(message));
    // Beast allows one write at a time, so a running write_loop takes the new text along and no
    // second one is started.
    if (!writing_) {
        writing_ = true;
        asio::co_spawn(ws_.get_executor(), write_loop(), asio::detached);
    }

    boost::system::error_code ec;
    co_await entry->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // After a time-out or a cancelled caller the entry is still filed; removing it makes dispatch
    // drop a late answer.
    pending_.erase(id);
    // The entry is looked at before the timer's outcome, so an answer that came just as the time
    // ran out still counts.
    if (entry->result) co_return std::move(*entry->result);
    if (entry->error) throw *entry->error;
    if (closed_) throw DriverError(fmt::format("{} (during {})", close_reason_, method));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);  // our caller was cancelled
    throw TimeoutError(fmt::format("Firefox did not answer {} within {} ms", method, timeout.count()));
}

task<void> BidiConnection::write_loop() {
    auto self = shared_from_this();
    while (!outbox_.empty() && !closed_) {
        boost::system::error_code ec;
        // The text stays in the queue until it is written, since the buffer only points to it;
        // push_back on a deque does not move it.
        co_await ws_.async_write(asio::buffer(outbox_.front()), asio::redirect_error(asio::use_awaitable, ec));
        outbox_.pop_front();
        if (ec) {
            close(fmt::format("Cannot write to the WebDriver BiDi link: {}", ec.message()));
            break;
        }
    }
    // Nothing suspends between the last look at the queue and this line, so a command either finds
    // the loop running or starts a new one.
    writing_ = false;
}

void BidiConnection::close(std::string reason) {
    // The first reason stays: after a close from our side the reader's failing read calls this
    // again and changes nothing.
    if (closed_) return;
    closed_ = true;
    close_reason_ = std::move(reason);
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
    fail_all();
}

// Entries are woken with neither result nor error, which makes command report close_reason_; so
// closed_ and the reason must be set before this runs.
void BidiConnection::fail_all() {
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, entry] : pending) entry->timer.cancel();
}

}  // namespace ostrelle::browser
