// The agent endpoint stand-in: WebSocket links, recorded messages, commands to misbehave.
#include "standins/agent_endpoint/agent_endpoint.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

namespace ostrelle::standins {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// One frame the endpoint sends: a whole message, or the start of one whose
// connection ends in the middle of it.
struct AgentEndpoint::Outgoing {
    enum class Kind { text, binary, cut_short };
    Kind kind;
    std::string data;
    // Whole messages are written this many times, without copies.
    std::size_t times = 1;
};

// One upgraded connection. Its outbox and writing flag have no lock because they are used on the
// server's thread only; other threads reach a session through handlers posted to the context.
struct AgentEndpoint::Session : std::enable_shared_from_this<AgentEndpoint::Session> {
    Session(tcp::socket socket, std::size_t number, std::shared_ptr<Shared> owner)
        : ws(std::move(socket)), id(number), shared(std::move(owner)) {}
    websocket::stream<beast::tcp_stream> ws;
    std::size_t id;
    std::shared_ptr<Shared> shared;
    // One write in flight; the rest wait here.
    std::deque<AgentEndpoint::Outgoing> outbox;
    bool writing = false;

    // Starts drain only if none is running, because a WebSocket stream allows one write at a time.
    // The flag is set before the spawn, so a frame sent while drain is busy just joins the outbox
    // and is picked up by its loop.
    void send(AgentEndpoint::Outgoing frame) {
        outbox.push_back(std::move(frame));
        if (writing) return;
        writing = true;
        asio::co_spawn(ws.get_executor(), drain(shared_from_this()), asio::detached);
    }

    static asio::awaitable<void> drain(std::shared_ptr<Session> self);
};

// State shared by the server's thread and the threads that call AgentEndpoint. The fields from
// policy down to open are guarded by mutex; the coroutines hold this struct by shared pointer.
struct AgentEndpoint::Shared {
    explicit Shared(asio::io_context& io) : acceptor(io) {}
    tcp::acceptor acceptor;
    // Touched on the server's thread only.
    std::map<std::size_t, std::shared_ptr<Session>> sessions;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    LinkPolicy policy;
    std::vector<ReceivedMessage> messages;
    std::vector<std::string> targets;
    // The counters mark different stages: attempts rises for each accepted socket, accepted for
    // each upgrade about to be answered, and open rises and falls with the links being read. sent
    // counts whole messages written, per link and per repetition.
    std::size_t attempts = 0;
    std::size_t sent = 0;
    std::size_t accepted = 0;
    std::size_t open = 0;

    // Every change to the guarded fields that waiters look at goes through here, as a change
    // without the notify could leave a waiter asleep until its time-out. The mutex is not
    // recursive, so change must not call update or a locking accessor.
    template <class Change>
    void update(Change change) {
        {
            const std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }

    // The predicate runs with the mutex held, at first and after each wake-up, and once more at
    // the time-out. The result is its last answer, so false means the condition still did not
    // hold.
    template <class Ready>
    bool wait(std::chrono::milliseconds timeout, Ready ready) const {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, ready);
    }
};

namespace {

// The largest first part of a frame cut short: its announced length (twice the part)
// must fit the header's 16-bit length.
constexpr std::size_t MAX_CUT_FRAME_PART = 0xFFFF / 2;

// Beast only writes whole frames, so a frame cut short gets its header by hand: an
// unmasked, final text frame that announces twice the payload that follows.
std::string header_of_cut_frame(std::size_t written) {
    // A part of 5 bytes announces 10 and gives the header 0x81, 10. A part of 100 bytes announces
    // 200, which is past the 7-bit form, so the header is 0x81, 126, 0x00, 0xC8 with the length in
    // network byte order.
    const std::size_t announced = 2 * written;
    if (announced < 126) return {char(0x81), char(announced)};
    return {char(0x81), char(126), char(announced >> 8), char(announced & 0xFF)};
}

}  // namespace

// Writes the outbox front to back until it is empty or a write fails. Taking the session by shared
// pointer keeps the stream and the frame data alive across each co_await, even after serve has
// dropped the link.
asio::awaitable<void> AgentEndpoint::Session::drain(std::shared_ptr<Session> self) {
    while (!self->outbox.empty()) {
        boost::system::error_code error;
        // The reference stays valid while a write is pending, because push_back on a deque does
        // not move existing elements. The frame is popped only after its last use.
        const auto& frame = self->outbox.front();
        if (frame.kind == AgentEndpoint::Outgoing::Kind::cut_short) {
            const std::string header = header_of_cut_frame(frame.data.size());
            const std::array parts{asio::buffer(header), asio::buffer(frame.data)};
            // Goes to the TCP socket directly, past Beast's framing. Both buffers only point at
            // their data, so header and frame must live until the write completes.
            co_await asio::async_write(beast::get_lowest_layer(self->ws).socket(), parts,
                                       asio::redirect_error(asio::use_awaitable, error));
            // Closing right after the part leaves the peer waiting for the second half of the
            // announced payload when the connection ends.
            beast::get_lowest_layer(self->ws).close();
            break;
        }
        // Text or binary is a setting of the stream, so it is set anew for each frame; otherwise a
        // text frame after a binary one would go out as binary.
        self->ws.text(frame.kind == AgentEndpoint::Outgoing::Kind::text);
        for (std::size_t i = 0; i < frame.times && !error; ++i) {
            co_await self->ws.async_write(asio::buffer(frame.data), asio::redirect_error(asio::use_awaitable, error));
            // Counted per completed write: push_repeatedly with 3 times on 2 open links adds 6 if
            // no write fails. A frame cut short is not counted.
            if (!error) self->shared->update([&] { ++self->shared->sent; });
        }
        self->outbox.pop_front();
        if (error) break;
    }
    // After a failure or a cut, the frames left over have no connection to go to. There is no
    // co_await between leaving the loop and clearing the flag, so no send can slip in and leave a
    // frame without a drain.
    self->outbox.clear();
    self->writing = false;
}

namespace {

// Discards whatever arrives and returns on the first read error, which includes the end of the
// stream.
asio::awaitable<void> wait_until_peer_closes(beast::tcp_stream& stream) {
    char sink[512];
    boost::system::error_code error;
    while (!error) co_await stream.socket().async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, error));
}

// Runs one connection from accept to end. The policy decides how far it gets: drop ends it before
// any read, hang and refuse after the request, close_at_once after the handshake, and otherwise
// messages are recorded until a read fails.
asio::awaitable<void> serve(std::shared_ptr<AgentEndpoint::Shared> shared, tcp::socket socket) {
    LinkPolicy policy;
    shared->update([&] {
        ++shared->attempts;
        // The policy is copied once per connection, so a later set_policy affects new connections
        // and leaves those already being served as they are.
        policy = shared->policy;
    });
    if (policy.kind == LinkPolicy::Kind::drop) {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        co_return;
    }

    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> request;
    boost::system::error_code error;
    co_await bhttp::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    // Recorded before the policy is applied further, so targets also holds requests that are left
    // hanging or refused, but none for dropped connections.
    shared->update([&] { shared->targets.emplace_back(request.target()); });

    if (policy.kind == LinkPolicy::Kind::hang) {
        co_await wait_until_peer_closes(stream);
        co_return;
    }
    // A plain HTTP request gets the same 403 as a refused agent, whatever the policy, since the
    // handshake below needs an upgrade request.
    if (policy.kind == LinkPolicy::Kind::refuse || !websocket::is_upgrade(request)) {
        bhttp::response<bhttp::string_body> refusal{bhttp::status::forbidden, request.version()};
        refusal.set(bhttp::field::content_type, "text/plain");
        refusal.body() = "agent key refused";
        refusal.keep_alive(false);
        // Must follow the body, as it derives the Content-Length from it.
        refusal.prepare_payload();
        co_await bhttp::async_write(stream, refusal, asio::redirect_error(asio::use_awaitable, error));
        stream.socket().shutdown(tcp::socket::shutdown_send, error);
        co_return;
    }

    std::size_t number = 0;
    // Numbers start at 1 and are not reused, so the number stored with a message identifies its
    // link even after that link has closed.
    shared->update([&] { number = ++shared->accepted; });
    auto session = std::make_shared<AgentEndpoint::Session>(stream.release_socket(), number, shared);
    session->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // The request was already read from the socket above, so it is passed in; without it Beast
    // would wait for a second one.
    co_await session->ws.async_accept(request, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    if (policy.kind == LinkPolicy::Kind::close_at_once) {
        co_await session->ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(policy.close_code)),
                                         asio::redirect_error(asio::use_awaitable, error));
        co_return;
    }

    // No co_await separates this from the count below, and pushes are posted to this same thread.
    // A push made after wait_for_open_links has seen the link therefore finds it in the map.
    shared->sessions[number] = session;
    shared->update([&] { ++shared->open; });
    for (;;) {
        // A fresh buffer for each message, because async_read appends and an old buffer would
        // carry earlier messages along.
        beast::flat_buffer frame;
        co_await session->ws.async_read(frame, asio::redirect_error(asio::use_awaitable, error));
        if (error) break;
        shared->update([&] { shared->messages.push_back({number, beast::buffers_to_string(frame.data())}); });
    }
    // Reached on any read error, whether the peer closed, a close_links handshake ended or the
    // socket was dropped. The session leaves the map before the count falls; a drain or close
    // still under way holds its own pointer.
    shared->sessions.erase(number);
    shared->update([&] { --shared->open; });
}

asio::awaitable<void> accept_loop(std::shared_ptr<AgentEndpoint::Shared> shared) {
    for (;;) {
        boost::system::error_code error;
        auto socket = co_await shared->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
        // Tested before the error: a closed acceptor means the endpoint is stopping, while any
        // other failed accept only skips that one connection.
        if (!shared->acceptor.is_open()) co_return;
        if (error) continue;
        asio::co_spawn(shared->acceptor.get_executor(), serve(shared, std::move(socket)), asio::detached);
    }
}

std::string typed_message(std::string_view type, const boost::json::value& data) {
    return boost::json::serialize(boost::json::object{{"type", type}, {"data", data}});
}

}  // namespace

AgentEndpoint::AgentEndpoint()
    : io_(std::make_unique<asio::io_context>()), shared_(std::make_shared<Shared>(*io_)) {}

AgentEndpoint::~AgentEndpoint() { stop(); }

// Each step runs only if those before it succeeded, so the exception reports the first failure.
// Port 0 lets the system choose a free port, which is why the number is read back from the
// acceptor for url().
void AgentEndpoint::start(unsigned short port) {
    const tcp::endpoint where(asio::ip::make_address("127.0.0.1"), port);
    boost::system::error_code error;
    shared_->acceptor.open(where.protocol(), error);
    if (!error) shared_->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) shared_->acceptor.bind(where, error);
    if (!error) shared_->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        throw std::runtime_error(fmt::format("The agent endpoint stand-in cannot listen on 127.0.0.1:{}: {}", port,
                                             error.message()));
    port_ = shared_->acceptor.local_endpoint().port();
    // Spawned before the thread starts, as run() returns at once when the context has no work.
    asio::co_spawn(*io_, accept_loop(shared_), asio::detached);
    thread_ = std::thread([io = io_.get()] { io->run(); });
}

void AgentEndpoint::stop() {
    // Makes a second stop() do nothing, and also covers the destructor of an endpoint whose
    // start() was not called or threw.
    if (!thread_.joinable()) return;
    // The open links end before the loop stops, so agents see the server go away at
    // once; connections still pending (held or half-open ones) end with the context.
    asio::post(*io_, [shared = shared_, io = io_.get()] {
        boost::system::error_code ignored;
        shared->acceptor.close(ignored);
        for (auto& [id, session] : shared->sessions) beast::get_lowest_layer(session->ws).close();
        io->stop();
    });
    thread_.join();
}

std::string AgentEndpoint::url() const { return fmt::format("ws://127.0.0.1:{}/ws/agent", port_); }

void AgentEndpoint::set_policy(LinkPolicy policy) {
    shared_->update([&] { shared_->policy = policy; });
}

// Posted because the sessions map belongs to the server's thread. It returns before anything is
// written, and each session gets its own copy of the frame; with no open link the frame goes
// nowhere.
void AgentEndpoint::send_on_links(Outgoing frame) {
    asio::post(*io_, [shared = shared_, frame = std::move(frame)] {
        for (auto& [id, session] : shared->sessions) session->send(frame);
    });
}

void AgentEndpoint::push(std::string text) { send_on_links({Outgoing::Kind::text, std::move(text), 1}); }

void AgentEndpoint::push_repeatedly(std::string text, std::size_t times) {
    send_on_links({Outgoing::Kind::text, std::move(text), times});
}

void AgentEndpoint::push_binary(std::string data) { send_on_links({Outgoing::Kind::binary, std::move(data), 1}); }

void AgentEndpoint::cut_links_mid_frame(std::string first_part) {
    // An empty part would announce 2 * 0 = 0 bytes, which is a complete empty message rather than
    // a cut one.
    if (first_part.empty() || first_part.size() > MAX_CUT_FRAME_PART)
        throw std::invalid_argument(fmt::format("A frame cut short needs a first part of 1 to {} bytes, not {}",
                                                MAX_CUT_FRAME_PART, first_part.size()));
    send_on_links({Outgoing::Kind::cut_short, std::move(first_part), 1});
}

void AgentEndpoint::push_task(const boost::json::value& data) { push(typed_message("task", data)); }

void AgentEndpoint::push_instruction(const boost::json::value& data) { push(typed_message("instruction", data)); }

void AgentEndpoint::push_pong() { push(R"({"type": "pong"})"); }

// Starts the closing handshake on each link and does not wait for it. The handler does nothing but
// hold the session, because serve may remove it from the map before the close completes.
void AgentEndpoint::close_links(unsigned code) {
    asio::post(*io_, [shared = shared_, code] {
        for (auto& [id, session] : shared->sessions)
            session->ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)),
                                    [keep = session](boost::system::error_code) {});
    });
}

void AgentEndpoint::close_links_without_code() {
    // Beast writes an empty close payload for close_code::none.
    close_links(websocket::close_code::none);
}

// Ends the TCP connections without a close frame. The pending reads fail through handlers that run
// later, so serve does not erase from the map while this loop walks it.
void AgentEndpoint::drop_links() {
    asio::post(*io_, [shared = shared_] {
        for (auto& [id, session] : shared->sessions) beast::get_lowest_layer(session->ws).close();
    });
}

std::vector<ReceivedMessage> AgentEndpoint::messages() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->messages;
}

// Counts from 1 over all links in order of arrival: n = 2 waits until two messages exist and
// returns messages.at(1). Earlier messages count too, so it may return at once.
std::optional<ReceivedMessage> AgentEndpoint::wait_for_message(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->changed.wait_for(lock, timeout, [&] { return shared_->messages.size() >= n; })) return std::nullopt;
    return shared_->messages.at(n - 1);
}

// Searches from the oldest message after each change and returns a copy of the first match. match
// runs with the mutex held, so it must not call methods of this endpoint that lock it.
std::optional<ReceivedMessage> AgentEndpoint::wait_for_message(const std::function<bool(const ReceivedMessage&)>& match,
                                                              std::chrono::milliseconds timeout) const {
    std::optional<ReceivedMessage> found;
    shared_->wait(timeout, [&] {
        const auto& all = shared_->messages;
        const auto at = std::find_if(all.begin(), all.end(), match);
        if (at != all.end()) found = *at;
        return found.has_value();
    });
    return found;
}

std::size_t AgentEndpoint::attempts() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->attempts;
}

bool AgentEndpoint::wait_for_attempts(std::size_t n, std::chrono::milliseconds timeout) const {
    return shared_->wait(timeout, [&] { return shared_->attempts >= n; });
}

std::size_t AgentEndpoint::sent() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->sent;
}

bool AgentEndpoint::wait_for_sent(std::size_t n, std::chrono::milliseconds timeout) const {
    return shared_->wait(timeout, [&] { return shared_->sent >= n; });
}

std::vector<std::string> AgentEndpoint::link_targets() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->targets;
}

std::size_t AgentEndpoint::open_links() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->open;
}

// Waits for at least n links, so it returns at once when that many are already open.
bool AgentEndpoint::wait_for_open_links(std::size_t n, std::chrono::milliseconds timeout) const {
    return shared_->wait(timeout, [&] { return shared_->open >= n; });
}

std::size_t AgentEndpoint::accepted_links() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->accepted;
}

}  // namespace ostrelle::standins
