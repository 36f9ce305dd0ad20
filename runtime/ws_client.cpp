// The WebSocket client on Beast: link, pings, close handshake, messages.
#include "runtime/ws_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "runtime/net_endpoint.hpp"

namespace ostrelle::ws {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

// A close frame's reason fits in 123 bytes.
constexpr std::size_t MAX_CLOSE_REASON = 123;

// Makes an operation return its error code in a tuple instead of throwing, so the code after the
// co_await can reset flags and record the link's end before it throws.
const auto as_result = asio::as_tuple(asio::use_awaitable);

// Steps back from the cut while the first dropped byte is a continuation byte. If a two-byte
// character occupies bytes 122 and 123, end moves from 123 to 122 and the whole character is
// dropped.
std::string fitting_close_reason(std::string reason) {
    if (reason.size() <= MAX_CLOSE_REASON) return reason;
    std::size_t end = MAX_CLOSE_REASON;
    // Never end inside a UTF-8 sequence.
    while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80) --end;
    return reason.substr(0, end);
}

std::string reason_text(const websocket::close_reason& reason) {
    return std::string(reason.reason.data(), reason.reason.size());
}

std::string describe_code(const websocket::close_reason& reason) {
    // Beast reports none when the peer's close frame carried no code; otherwise the text reads
    // like "with code 1000 (bye)".
    if (reason.code == websocket::close_code::none) return "without a code";
    std::string text = fmt::format("with code {}", static_cast<unsigned>(reason.code));
    if (!reason.reason.empty()) text += fmt::format(" ({})", reason_text(reason));
    return text;
}

// One WebSocket link over a plain or a TLS stream. The caller's receive loop is its
// one reader; sends queue behind one another; a keep-alive task pings while it is open.
template <class NextLayer>
class Link final : public Connection, public std::enable_shared_from_this<Link<NextLayer>> {
public:
    // stream_args are what NextLayer needs besides the executor: the TLS context for a TLS stream,
    // nothing for a plain one. ended_signal_ is set to the far end of time, so a wait on it ends
    // only by being cancelled.
    template <class... StreamArgs>
    Link(net::Endpoint endpoint, Options options, std::shared_ptr<asio::ssl::context> tls_context,
         asio::any_io_executor executor, StreamArgs&&... stream_args)
        : endpoint_(std::move(endpoint)),
          options_(std::move(options)),
          tls_context_(std::move(tls_context)),
          ws_(executor, std::forward<StreamArgs>(stream_args)...),
          send_gate_(executor, 1),
          keep_alive_timer_(std::make_shared<asio::steady_timer>(executor)),
          ended_signal_(executor, steady_clock::time_point::max()) {}

    // The keep-alive task shares the timer but not the link; cancelling the timer ends that task
    // now instead of at its next wake-up.
    ~Link() override { keep_alive_timer_->cancel(); }

    task<void> open() {
        // One deadline covers connecting, the TLS handshake and the upgrade. With an open_timeout
        // of 10 s, a connect that takes 3 s leaves 7 s for the rest.
        auto deadline = steady_clock::now() + options_.open_timeout;
        // Refuses bad headers before any network traffic.
        for (const auto& [name, value] : options_.headers) net::check_header(name, value);
        auto& socket = beast::get_lowest_layer(ws_);
        co_await net::connect(socket, endpoint_, deadline, options_.open_timeout);

        // Decided at compile time, because a plain stream has no TLS handshake to call.
        if constexpr (!std::is_same_v<NextLayer, beast::tcp_stream>) {
            net::prepare_tls(ws_.next_layer(), endpoint_);
            socket.expires_at(deadline);
            auto [error] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::client, as_result);
            // Tested before tls_error, which would turn a cancellation into an HttpError.
            if (error == asio::error::operation_aborted) net::fail(error, "");
            if (error) throw net::tls_error(error, ws_.next_layer(), endpoint_, options_.open_timeout);
        }

        // The socket's deadline bounds the upgrade. Later the stream's own timer bounds
        // every close handshake, ours or the peer's; pings are ours.
        ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                        websocket::stream_base::none(), false});
        // The decorator keeps its own copy of the headers. They are set after the user agent, and
        // set() replaces, so a User-Agent among the options wins over ours.
        ws_.set_option(websocket::stream_base::decorator([headers = options_.headers](websocket::request_type& request) {
            request.set(beast::http::field::user_agent, net::USER_AGENT);
            for (const auto& [name, value] : headers) request.set(name, value);
        }));
        socket.expires_at(deadline);
        websocket::response_type answer;
        auto [error] = co_await ws_.async_handshake(answer, endpoint_.host_header, endpoint_.target, as_result);
        if (error) handshake_failed(error, answer);
        // Without this the deadline of the opening phase would still be running and would cut an
        // open link once open_timeout had passed.
        socket.expires_never();
        ws_.set_option(websocket::stream_base::timeout{options_.close_timeout, websocket::stream_base::none(), false});

        // Beast handles control frames only while it reads the stream, so pongs are noticed only
        // during a receive or a close handshake. A caller that stays away from receive() for
        // longer than ping_timeout after a ping loses the link.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) pong_seen_ = true;
        });
        state_ = State::open;
        // Started last, once the link is open, since the task gives up on a link in any other
        // state. weak_from_this() requires that a shared_ptr already owns the link.
        asio::co_spawn(ws_.get_executor(), keep_alive(this->weak_from_this(), keep_alive_timer_, options_),
                       asio::detached);
    }

    State state() const override { return state_; }

    task<Message> receive() override {
        // Once the link has ended, every further call throws the same recorded reason.
        if (ended_) throw *ended_;
        if (reading_) throw std::logic_error("Another task is already receiving on this WebSocket link");
        if (state_ == State::closing) co_return co_await wait_for_close();
        reading_ = true;
        beast::flat_buffer buffer;
        auto [error, size] = co_await ws_.async_read(buffer, as_result);
        // Reset before any branch can throw, or the next receive would be refused as a second
        // reader.
        reading_ = false;
        if (!error) co_return Message{ws_.got_binary(), beast::buffers_to_string(buffer.data())};

        // Someone else, such as the keep-alive task or a failed send, ended the link during this
        // read and closed the socket. The recorded reason tells more than the read's own error.
        if (ended_) {
            state_ = State::closed;
            throw *ended_;
        }
        if (error == websocket::error::closed) {
            auto reason = ws_.reason();
            // A close frame without a code leaves this empty instead of passing on Beast's
            // placeholder value.
            std::optional<unsigned> code;
            if (reason.code != websocket::close_code::none) code = static_cast<unsigned>(reason.code);
            end_link(ConnectionClosed(fmt::format("WebSocket link to {} closed {}", endpoint_.display,
                                                  describe_code(reason)),
                                      code, reason_text(reason), true));
            throw *ended_;
        }
        // A cancelled read ends the link too, as it may have stopped in the middle of a frame. The
        // caller still gets the cancellation itself, not ConnectionClosed.
        end_link(lost(error));
        if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
        throw *ended_;
    }

    task<void> send_text(std::string text) override { co_await send(std::move(text), false); }
    task<void> send_binary(std::string data) override { co_await send(std::move(data), true); }

    task<void> close(unsigned code, std::string reason) override {
        // Only the first close does anything; a later one returns at once, without waiting for the
        // handshake to finish.
        if (state_ != State::open) co_return;
        // Set before the first suspension, so that from now on new sends are refused and a new
        // receive waits instead of reading.
        state_ = State::closing;
        keep_alive_timer_->cancel();
        websocket::close_reason frame(static_cast<websocket::close_code>(code), fitting_close_reason(std::move(reason)));
        auto [error] = co_await ws_.async_close(frame, as_result);
        if (error == beast::error::timeout) {
            end_link(ConnectionClosed(fmt::format("WebSocket link to {} closed: the close handshake timed out after {} ms",
                                                  endpoint_.display, options_.close_timeout.count()),
                                      code, reason_text(frame)));
        } else if (error) {
            end_link(lost(error));
        } else {
            // Reports the code and reason we sent, not the peer's answer. If a pending receive has
            // already recorded the end, that reason stays.
            end_link(ConnectionClosed(fmt::format("WebSocket link to {} closed {}", endpoint_.display,
                                                  describe_code(frame)),
                                      code, reason_text(frame), true));
        }
    }

private:
    // Our close handshake reads the stream until the peer's close frame; a read started
    // beside it would stall against it inside Beast, so the receiver waits for the end.
    task<Message> wait_for_close() {
        // Counts as reading, so a second receive is refused during this wait as well.
        reading_ = true;
        co_await ended_signal_.async_wait(as_result);
        reading_ = false;
        // end_link stores the reason before it cancels the signal. If there is none, the wait was
        // ended by a cancellation of the calling task.
        if (ended_) throw *ended_;
        throw boost::system::system_error(asio::error::operation_aborted);
    }

    [[noreturn]] void handshake_failed(const error_code& error, const websocket::response_type& answer) {
        if (error == beast::error::timeout) throw net::timeout_error(options_.open_timeout, endpoint_);
        // The server answered with something other than a switch to WebSocket, for instance 401.
        // Its status goes into the text and is also handed to HttpError as a number.
        if (error == websocket::error::upgrade_declined) {
            auto status = answer.result_int();
            throw http::HttpError(fmt::format("{} answered the WebSocket upgrade with HTTP {} {}", endpoint_.display,
                                              status, std::string_view(answer.reason())),
                                  status);
        }
        net::fail(error, fmt::format("during the WebSocket handshake with {}", endpoint_.display));
    }

    task<void> send(std::string data, bool binary) {
        throw_unless_open();
        // One frame on the wire at a time: later senders wait here in order.
        co_await send_gate_.async_send(error_code{}, asio::use_awaitable);
        // Takes the token out however the send ends, by return or by exception; a token left
        // behind would block all later senders.
        struct Release {
            decltype(send_gate_)& gate;
            ~Release() { gate.try_receive([](error_code) {}); }
        } release{send_gate_};
        // The link may have closed or begun to close while this sender waited its turn.
        throw_unless_open();

        // The text or binary mode belongs to the stream, not to the write call, so it is set only
        // while holding the gate.
        ws_.binary(binary);
        auto [error, written] = co_await ws_.async_write(asio::buffer(data), as_result);
        if (!error) co_return;
        if (ended_) throw *ended_;
        // If close() began during the write, this throws and leaves it to close() to record how
        // the link ended.
        throw_unless_open();
        end_link(lost(error));
        if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
        throw *ended_;
    }

    void throw_unless_open() const {
        if (ended_) throw *ended_;
        if (state_ != State::open) {
            throw ConnectionClosed(fmt::format("WebSocket link to {} is closing", endpoint_.display), std::nullopt, {});
        }
    }

    ConnectionClosed lost(const error_code& error) const {
        return ConnectionClosed(fmt::format("WebSocket link to {} lost: {}", endpoint_.display, error.message()),
                                std::nullopt, {});
    }

    // Records why the link ended (the first reason wins) and wakes every waiter on it.
    void end_link(ConnectionClosed why) {
        // Stored before the socket is closed below: pending reads and writes then fail, and find
        // the reason when they resume.
        if (!ended_) ended_ = std::move(why);
        state_ = State::closed;
        keep_alive_timer_->cancel();
        ended_signal_.cancel();
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    // Pings every ping_interval; a ping left without any pong for ping_timeout ends the
    // link. Holds the link only while it pings, so dropping the link ends this task too.
    static task<void> keep_alive(std::weak_ptr<Link> weak, std::shared_ptr<asio::steady_timer> timer,
                                 Options options) {
        auto next_ping = steady_clock::now() + options.ping_interval;
        std::optional<steady_clock::time_point> pong_deadline;
        for (;;) {
            // Wakes for whichever comes first. With an interval of 20 s and a timeout of 10 s, the
            // ping at 20 s is judged at 30 s and the next one leaves at 40 s.
            timer->expires_at(pong_deadline ? std::min(*pong_deadline, next_ping) : next_ping);
            if (auto [cancelled] = co_await timer->async_wait(as_result); cancelled) co_return;
            // The strong reference lasts for one round only and is dropped before the next wait.
            auto self = weak.lock();
            if (!self || self->state_ != State::open) co_return;
            auto now = steady_clock::now();
            // Runs before the deadline test, so a pong that has been seen by now counts even if
            // this wake-up is late.
            if (pong_deadline && self->pong_seen_) pong_deadline.reset();
            if (pong_deadline && now >= *pong_deadline) {
                self->end_link(ConnectionClosed(fmt::format("WebSocket link to {} ended: no pong within {} ms",
                                                            self->endpoint_.display, options.ping_timeout.count()),
                                                std::nullopt, {}));
                co_return;
            }
            if (now < next_ping) continue;
            // While a pong is outstanding, further pings do not move the deadline. With an
            // interval of 20 s and a timeout of 30 s, the ping at 40 s leaves the deadline at 50
            // s.
            if (!pong_deadline) {
                pong_deadline = now + options.ping_timeout;
                self->pong_seen_ = false;
            }
            // Beast allows one ping operation at a time on a stream, so a round is skipped while
            // the last ping is still waiting to be written.
            if (!self->ping_in_flight_) {
                self->ping_in_flight_ = true;
                asio::co_spawn(self->ws_.get_executor(), ping(self), asio::detached);
            }
            next_ping = now + options.ping_interval;
        }
    }

    // Sent beside the keep-alive loop: a ping queued behind a write that a peer which no
    // longer reads never lets finish must not keep the loop from its pong deadline, which
    // ends the link and so lets the stuck write go too.
    static task<void> ping(std::shared_ptr<Link> self) {
        auto [error] = co_await self->ws_.async_ping({}, as_result);
        self->ping_in_flight_ = false;
        // During a close a failed ping is ignored; close() reports the outcome.
        if (error && self->state_ == State::open) self->end_link(self->lost(error));
    }

    net::Endpoint endpoint_;
    Options options_;
    // Outlives the stream that uses it.
    std::shared_ptr<asio::ssl::context> tls_context_;
    websocket::stream<NextLayer> ws_;
    asio::experimental::channel<void(error_code)> send_gate_;
    std::shared_ptr<asio::steady_timer> keep_alive_timer_;
    // Cancelled when the link ends; wakes a receive that waits for our close.
    asio::steady_timer ended_signal_;
    State state_ = State::connecting;
    // Empty until end_link fills it, and never replaced after that; receivers and senders throw
    // copies of it.
    std::optional<ConnectionClosed> ended_;
    bool reading_ = false;
    bool pong_seen_ = false;
    bool ping_in_flight_ = false;
};

}  // namespace

task<std::shared_ptr<Connection>> Connection::connect(std::string url, Options options) {
    auto endpoint = net::parse_endpoint(url, "ws", "wss");
    auto executor = co_await asio::this_coro::executor;
    if (endpoint.tls) {
        auto context = std::make_shared<asio::ssl::context>(net::make_tls_context());
        // The link must be owned by a shared_ptr before open() runs. The context is passed twice:
        // as the owner the link keeps, and as the reference its stream is built from.
        auto link = std::make_shared<Link<asio::ssl::stream<beast::tcp_stream>>>(std::move(endpoint), std::move(options),
                                                                                 context, executor, *context);
        co_await link->open();
        co_return link;
    }
    auto link = std::make_shared<Link<beast::tcp_stream>>(std::move(endpoint), std::move(options), nullptr, executor);
    co_await link->open();
    co_return link;
}

}  // namespace ostrelle::ws
