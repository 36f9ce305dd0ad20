// The agent channel: connect, announce, listen, reconnect, and the log sink.
#include "shared/agent_channel/agent_ws_client.hpp"

#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <boost/algorithm/string/erase.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include "runtime/failure.hpp"
#include "runtime/http_client.hpp"
#include "runtime/json_encode.hpp"
#include "runtime/text.hpp"
#include "shared/settings/config.hpp"

namespace ostrelle::shared {

namespace {

// Keeps one WebSocket link alive from a single task: a loop opens the link, announces the agent,
// listens until the link ends, then waits and tries again. Incoming text goes from a reader
// through a bounded channel to a dispatcher that runs the registered callbacks in turn. Outgoing
// messages get a common envelope and are dropped unless the link is open; the log sink uses the
// same sending path. The current link, the running flag and the back-off index are shared between
// these coroutines without locks.
constexpr std::string_view MASK = "***";
// Messages read ahead while a callback runs; beyond that the reading waits as well.
constexpr std::size_t MAX_UNDISPATCHED_MESSAGES = 64;
constexpr std::size_t MIN_MASKED_KEY_LENGTH = 4;

// The buffer is zeroed and its last byte held back, so the name stays terminated even when a long
// one is cut.
std::string host_name() {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return "unknown-host";
    return buffer;
}

// The failures of opening a link that get the WARNING line: network errors, an HTTP
// answer instead of the switch of protocols, time-outs and invalid URLs.
bool is_opening_failure(const std::exception_ptr& error) {
    return failure_is<http::HttpError, TimeoutError, boost::system::system_error, std::invalid_argument>(error);
}

// Without a code, a close frame still counts as normal while a lost link or a missing pong does
// not. With a code only 1000 and 1001 pass, so 1011 gets the log line in _read_into().
bool is_normal_closure(const std::exception_ptr& error) {
    const auto* closed = failure_as<ws::ConnectionClosed>(error);
    if (!closed) return false;
    const auto code = closed->code();
    if (!code) return closed->by_close_frame();
    return *code == 1000 || *code == 1001;
}

std::string type_text(const boost::json::value* type) {
    if (!type) return "None";
    if (type->is_string()) return std::string(type->get_string());
    return json::encode_ascii(*type);
}

// Runs before the connect, so a bad URL surfaces as invalid_argument, which is_opening_failure()
// accepts for the warning. The text leaves out the query because the key sits there.
void check_websocket_url(const std::string& url) {
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed || (parsed->scheme() != "ws" && parsed->scheme() != "wss"))
        throw std::invalid_argument(fmt::format("{} is not a valid WebSocket URL (it must begin with ws:// or wss://)",
                                                url_without_query(url)));
}

}  // namespace

struct AgentWSClient::TaskState {
    // The expiry is the clock's far end, so the timer serves as an event: in practice only
    // cancel() completes a wait on it.
    explicit TaskState(asio::io_context& loop) : ended(loop, steady_clock::time_point::max()) {}
    TaskHandle handle;
    // Cancelled when the task ends, which wakes a stop() waiting on it.
    asio::steady_timer ended;
};

std::string default_instance_id(const std::string& component) { return component + "-" + host_name(); }

std::string build_ws_url(std::string_view base_url, std::string_view instance_id, std::string_view api_key) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    // A key of a&b#c goes out as a%26b%23c. safe_error_text() has to use the same encoding, or it
    // would not find the key in an error text.
    return fmt::format("{}/{}?key={}", base_url, instance_id, boost::urls::encode(api_key, boost::urls::unreserved_chars));
}

// Without a "?" find() gives npos, and substr() then returns the whole URL.
std::string url_without_query(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

std::string now_iso(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // The fraction is split off first, so the conversion to time_t gets a whole second and cannot
    // round. A time 1.5 s after the epoch gives micros 500000 and the stamp 1970-01-01T00:00:01,
    // together 1970-01-01T00:00:01.500000+00:00.
    const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count() % 1000000;
    const std::time_t seconds = system_clock::to_time_t(time_point_cast<system_clock::duration>(
        time - microseconds(micros)));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    if (micros == 0) return fmt::format("{}+00:00", stamp);
    // Padded to six digits: 1234 microseconds must read .001234, not .1234.
    return fmt::format("{}.{:06d}+00:00", stamp, micros);
}

std::string now_iso() { return now_iso(std::chrono::system_clock::now()); }

// Members are initialised in the order the class declares them, and this code depends on it:
// instance_id reads component, ws_url reads instance_id, and api_key is moved into api_key_ only
// after ws_url has used it.
AgentWSClient::AgentWSClient(asio::io_context& loop, std::string component_name, std::string instance,
                             std::string url, std::string api_key, AgentChannelTimings timings)
    : component(std::move(component_name)),
      instance_id(instance.empty() ? default_instance_id(component) : std::move(instance)),
      ws_url(build_ws_url(url.empty() ? get_settings().ws_url : url, instance_id,
                          api_key.empty() ? get_settings().agent_api_key : api_key)),
      loop_(loop),
      api_key_(api_key.empty() ? get_settings().agent_api_key : std::move(api_key)),
      timings_(std::move(timings)),
      logger_(log::get_logger("shared.ws_client")) {
    // With an empty schedule, size() - 1 in _run_loop() would wrap round and the index would run
    // past the end.
    if (timings_.backoff_schedule.empty())
        throw std::invalid_argument("The agent channel's back-off schedule needs at least one wait");
}

// A destructor cannot await, so this only requests the cancellation; unlike stop() it neither
// closes the link with a handshake nor waits for the task to end.
AgentWSClient::~AgentWSClient() {
    if (_task) _task->handle.cancel();
}

void AgentWSClient::start() {
    if (_running) return;
    // Set before the spawn, because _run_loop() returns at once when it finds the flag false.
    _running = true;
    // Logged first: on the loop's thread the task's first attempt runs inside spawn().
    logger_.info("WS client starting for {}", component);
    auto state = std::make_shared<TaskState>(loop_);
    // The completion handler holds its own reference to the state, so the timer still exists when
    // the task ends, even after stop() has taken the state out of _task.
    state->handle = spawn(loop_.get_executor(), _run_loop(), [state](std::exception_ptr) { state->ended.cancel(); });
    _task = std::move(state);
}

task<void> AgentWSClient::stop() {
    // Cleared before the link is closed, so that the loop does not start a reconnect when the
    // closing ends its listening.
    _running = false;
    // The local copy keeps the connection alive during the close, while the listening task may
    // already have reset _ws.
    if (auto link = _ws) {
        // close() is bounded by the close time-out and reports no failure.
        co_await link->close(1000);
    }
    // Taking the state out means that a second stop() finds no task to cancel or wait for.
    if (auto state = std::exchange(_task, nullptr)) {
        state->handle.cancel();
        // A wait begun after the task has ended would never be woken, since the cancel that
        // signals the end has already happened.
        if (!state->handle.done()) {
            boost::system::error_code woken;
            co_await state->ended.async_wait(asio::redirect_error(asio::use_awaitable, woken));
        }
    }
    logger_.info("WS client stopped for {}", component);
}

bool AgentWSClient::connected() const { return _ws && _ws->state() == ws::State::open; }

task<void> AgentWSClient::_run_loop() {
    if (!_running) co_return;
    for (;;) {
        std::exception_ptr failure;
        try {
            co_await _connect_and_listen();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // Cancellation ends the task for good; other failures are logged and lead to another
            // attempt.
            if (is_cancellation(failure)) co_return;
            logger_.log(log::Level::debug,
                        fmt::format("WS connection error for {}: {}", component, safe_error_text(failure)));
        }
        if (!_running) co_return;

        const auto& schedule = timings_.backoff_schedule;
        // The index is held at the last entry: with waits of 5, 10, 30 and 60, index 1 gives 10
        // and index 6 still gives 60.
        const unsigned delay = schedule[std::min(_backoff_index, schedule.size() - 1)];
        logger_.info("WS reconnecting {} in {}s (attempt {})", component, delay, _backoff_index + 1);
        co_await sleep_for(delay * timings_.backoff_second);
        // Raised only after the wait, so the log line and the wait use the same index. An opened
        // link sets it back to 0, and the next loss starts again at the first wait.
        ++_backoff_index;
        if (!_running) co_return;
    }
}

task<void> AgentWSClient::_connect_and_listen() {
    logger_.info("WS connecting to {}", url_without_query(ws_url));
    std::shared_ptr<ws::Connection> link;
    std::exception_ptr failure;
    try {
        check_websocket_url(ws_url);
        ws::Options options;
        options.open_timeout = timings_.open_timeout;
        options.ping_interval = timings_.ping_interval;
        options.ping_timeout = timings_.ping_timeout;
        options.close_timeout = timings_.close_timeout;
        link = co_await ws::Connection::connect(ws_url, options);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Only the log level is chosen here; the failure is rethrown in any case, so _run_loop()
        // decides between ending and retrying.
        if (!is_cancellation(failure) && is_opening_failure(failure))
            logger_.warning("WS connect failed for {}: {}", component, safe_error_text(failure));
        std::rethrow_exception(failure);
    }

    // However the reading ends, the link is forgotten.
    struct ForgetLink {
        std::shared_ptr<ws::Connection>& slot;
        ~ForgetLink() { slot.reset(); }
    } forget{_ws};
    // Must come before the status message, because _send() drops whatever is sent while _ws is
    // empty. The local link keeps the connection alive for _listen().
    _ws = link;
    _backoff_index = 0;
    logger_.info("WS connected: {}", component);
    co_await send_status("online");
    co_await _listen(*link);
}

// Reading goes on while a callback runs, so the link's pings and pongs are handled
// and a slow callback cannot make the keep-alive end a healthy link; only the
// dispatch of further messages waits for it. What was read before the link ended is
// still dispatched.
task<void> AgentWSClient::_listen(ws::Connection& link) {
    using namespace asio::experimental::awaitable_operators;
    Inbox inbox(co_await asio::this_coro::executor, MAX_UNDISPATCHED_MESSAGES);
    // Both halves run at once and an exception in one cancels the other. The reader therefore
    // returns normally when the link ends, which leaves the dispatcher time to finish.
    co_await (_read_into(link, inbox) && _dispatch_from(inbox));
}

task<void> AgentWSClient::_read_into(ws::Connection& link, Inbox& inbox) {
    for (;;) {
        ws::Message message;
        // Kept for use after the handler, since co_await is not allowed inside a catch block.
        std::exception_ptr ended;
        try {
            message = co_await link.receive();
        } catch (...) {
            ended = std::current_exception();
        }
        if (ended) {
            if (is_cancellation(ended)) std::rethrow_exception(ended);
            if (!is_normal_closure(ended)) logger_.info("WS connection closed for {}", component);
            // The end mark queues behind the messages already read, so the dispatcher gets to it
            // last. The closure is not rethrown, and _run_loop() goes on to its reconnect wait.
            co_await inbox.async_send({}, std::nullopt, asio::use_awaitable);
            co_return;
        }
        co_await inbox.async_send({}, std::move(message.data), asio::use_awaitable);
    }
}

task<void> AgentWSClient::_dispatch_from(Inbox& inbox) {
    for (;;) {
        const auto text = co_await inbox.async_receive(asio::use_awaitable);
        if (!text) co_return;
        // Awaited before the next receive, so messages are handled one at a time in the order they
        // arrived.
        co_await _handle_message(*text);
    }
}

task<void> AgentWSClient::_handle_message(const std::string& text) {
    boost::system::error_code parse_error;
    const boost::json::value parsed = boost::json::parse(text, parse_error);
    // Only objects carry a type and data; anything else is not a channel message.
    if (parse_error || !parsed.is_object()) co_return;
    const auto& object = parsed.get_object();
    const std::string type = type_text(object.if_contains("type"));
    const bool has_type = object.if_contains("type") && object.at("type").is_string();
    // A message without data hands the callbacks an empty object; an explicit null is passed on as
    // null.
    const boost::json::value data = object.contains("data") ? object.at("data") : boost::json::object{};

    // A copy: a callback may register further callbacks while this message is dispatched.
    std::vector<Callback> callbacks;
    if (has_type && type == "task") {
        callbacks.assign(_task_callbacks.begin(), _task_callbacks.end());
    } else if (has_type && type == "instruction") {
        callbacks.assign(_instruction_callbacks.begin(), _instruction_callbacks.end());
    } else if (has_type && type == "pong") {
        co_return;
    } else {
        logger_.log(log::Level::debug, fmt::format("Unknown WS message type: {}", type));
        co_return;
    }

    for (const auto& callback : callbacks) {
        std::exception_ptr failure;
        try {
            co_await callback(data);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) continue;
        // Must travel up through the dispatcher to end the task; swallowed here, it would leave
        // the channel running.
        if (is_cancellation(failure)) std::rethrow_exception(failure);
        logger_.error("Error in WS message handler ({}, type={}): {}", component, type, safe_error_text(failure));
        // The first failing callback ends this message: if the second of three throws, the third
        // is not called. The next message is dispatched as usual.
        co_return;
    }
}

boost::json::object AgentWSClient::envelope(std::string_view type, boost::json::object data) const {
    boost::json::object message;
    message["type"] = type;
    message["component"] = component;
    message["instance_id"] = instance_id;
    message["data"] = std::move(data);
    // Taken when the envelope is built, so a message that waits its turn to be sent keeps its
    // earlier time.
    message["timestamp"] = now_iso();
    return message;
}

task<void> AgentWSClient::send_log(std::string level, std::string message, boost::json::object extra) {
    boost::json::object data;
    data["level"] = level;
    data["message"] = message;
    if (!extra.empty()) data["extra"] = std::move(extra);
    co_await _send(envelope("log", std::move(data)));
}

task<void> AgentWSClient::send_status(std::string status, std::string task_name, boost::json::object detail) {
    boost::json::object data;
    data["status"] = status;
    // Empty parts are left out altogether, so the server sees no key instead of a blank value.
    if (!task_name.empty()) data["task"] = task_name;
    if (!detail.empty()) data["detail"] = std::move(detail);
    co_await _send(envelope("status", std::move(data)));
}

task<void> AgentWSClient::send_heartbeat() { co_await _send(envelope("heartbeat", {})); }

task<void> AgentWSClient::_send(boost::json::object payload) {
    if (!connected()) co_return;
    std::string text;
    try {
        text = json::encode_ascii(payload);
    } catch (...) {
        co_return;
    }
    // Taken before the first suspension, so the link that passed the test gets it.
    const auto link = _ws;
    std::exception_ptr failure;
    try {
        co_await link->send_text(std::move(text));
    } catch (...) {
        failure = std::current_exception();
    }
    // Other failures are dropped with the message; an ended link is noticed by the reader, which
    // leads to the reconnect. Cancellation has to pass, or the awaiting task would carry on.
    if (failure && is_cancellation(failure)) std::rethrow_exception(failure);
}

const AgentWSClient::Callback& AgentWSClient::on_task(Callback callback) {
    _task_callbacks.push_back(std::move(callback));
    return _task_callbacks.back();
}

const AgentWSClient::Callback& AgentWSClient::on_instruction(Callback callback) {
    _instruction_callbacks.push_back(std::move(callback));
    return _instruction_callbacks.back();
}

std::string AgentWSClient::safe_error_text(const std::exception_ptr& error) const {
    auto text = log::error_message(error);
    // The whole URL goes first: masking the key earlier would change the URL inside the text, and
    // this search would no longer match. The next step removes the query where it appears without
    // the rest of the URL.
    boost::algorithm::replace_all(text, ws_url, url_without_query(ws_url));
    const auto query = ws_url.find('?');
    if (query != std::string::npos) boost::algorithm::erase_all(text, std::string_view(ws_url).substr(query));
    // A key of a few characters cannot be told apart from ordinary words in the text.
    if (api_key_.size() >= MIN_MASKED_KEY_LENGTH) {
        // Both forms are searched for, because a text may quote the key as sent or as configured:
        // a&bcd appears as a%26bcd in the URL.
        boost::algorithm::replace_all(text, boost::urls::encode(api_key_, boost::urls::unreserved_chars), MASK);
        boost::algorithm::replace_all(text, api_key_, MASK);
    }
    return text;
}

WebSocketLogHandler::WebSocketLogHandler(AgentWSClient& ws_client, log::Level level)
    : _ws(ws_client), _suppressed_loggers{"shared.ws_client", "runtime.ws", "runtime.ws.client", "runtime.ws.protocol"} {
    threshold = level;
}

void WebSocketLogHandler::emit(const log::Record& record) {
    if (_suppressed_loggers.contains(record.logger)) return;
    // Records logged on other threads are dropped, since the link's state is read without a lock.
    if (!_ws.loop().get_executor().running_in_this_thread()) return;
    // Spares the formatting when nothing could be sent. _send() tests again, as the link may close
    // before the spawned task gets there.
    if (!_ws.connected()) return;
    std::string level = text::to_lower_ascii(log::level_name(record.level));
    std::string message = formatter ? formatter(record) : record.message;
    boost::json::object extra;
    if (record.error) extra["traceback"] = log::error_report(record.error);
    // The strings are moved into the coroutine, which may go on after emit() has returned and the
    // record is gone.
    asio::co_spawn(_ws.loop(), _ws.send_log(std::move(level), std::move(message), std::move(extra)), asio::detached);
}

}  // namespace ostrelle::shared
