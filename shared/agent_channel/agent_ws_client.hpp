#pragma once
// The agent channel: a persistent WebSocket link to the project server's agent
// endpoint. The agent announces its status and streams its log lines over it; the
// server pushes task notifications and dashboard instructions, handed to callbacks.
// No public operation fails into the host: while there is no open link outgoing
// messages are dropped, and the channel's own task reconnects on a fixed schedule.
//
// Everything runs on the host's one event loop thread (the io_context given at
// construction); the client must outlive the loop's work.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "runtime/async.hpp"
#include "runtime/log.hpp"
#include "runtime/ws_client.hpp"

namespace ostrelle::shared {

struct AgentChannelTimings {
    // Waits before reconnect attempts, in schedule seconds; the last one repeats.
    std::vector<unsigned> backoff_schedule{5, 10, 30, 60};
    // The length of one schedule second; tests shorten it, logs still show the schedule.
    std::chrono::milliseconds backoff_second{1000};
    std::chrono::milliseconds ping_interval{30000};
    std::chrono::milliseconds ping_timeout{10000};
    std::chrono::milliseconds close_timeout{5000};
    std::chrono::milliseconds open_timeout{10000};
};

// "{component}-{host name}"
std::string default_instance_id(const std::string& component);

// base (every trailing "/" removed) + "/" + instance id + "?key=" + key, the key
// percent-encoded so that "&" or "#" in it cannot change the URL's meaning.
std::string build_ws_url(std::string_view base_url, std::string_view instance_id, std::string_view api_key);

// The URL up to, not including, its first "?": the form that may be logged.
std::string url_without_query(std::string_view url);

// Current UTC time as "2024-05-01T12:00:00.123456+00:00"; the fraction is left out
// when the microseconds are zero.
std::string now_iso();
std::string now_iso(std::chrono::system_clock::time_point time);

class AgentWSClient {
public:
    // Takes the incoming message's data; the channel waits for it.
    using Callback = std::function<task<void>(const boost::json::value& data)>;

    // Empty instance_id, ws_url or api_key count as not given: the host-name default
    // and the settings' ws_url and agent_api_key apply. No input or output happens here.
    AgentWSClient(asio::io_context& loop, std::string component, std::string instance_id = {},
                  std::string ws_url = {}, std::string api_key = {}, AgentChannelTimings timings = {});
    ~AgentWSClient();
    AgentWSClient(const AgentWSClient&) = delete;
    AgentWSClient& operator=(const AgentWSClient&) = delete;

    const std::string component;
    const std::string instance_id;
    // The full URL, key included; never logged.
    const std::string ws_url;

    // Launches the connect-listen-reconnect task; nothing happens when running already.
    void start();
    // Closes the link (code 1000, bounded by the close time-out), ends the task and
    // logs "WS client stopped for {component}", also when the client never started.
    task<void> stop();

    // True exactly when there is a link and it is open.
    bool connected() const;

    // Senders: dropped unless connected; a failure to encode or send drops the message.
    task<void> send_log(std::string level, std::string message, boost::json::object extra = {});
    task<void> send_status(std::string status, std::string task = {}, boost::json::object detail = {});
    task<void> send_heartbeat();

    // Appends the callback to the matching list and returns it; the reference stays
    // valid for the client's life, whatever is registered later.
    const Callback& on_task(Callback callback);
    const Callback& on_instruction(Callback callback);

    asio::io_context& loop() const { return loop_; }

private:
    // Messages read from the link and not yet dispatched; an empty one marks the end.
    using Inbox = asio::experimental::channel<void(boost::system::error_code, std::optional<std::string>)>;

    task<void> _run_loop();
    task<void> _connect_and_listen();
    task<void> _listen(ws::Connection& link);
    task<void> _read_into(ws::Connection& link, Inbox& inbox);
    task<void> _dispatch_from(Inbox& inbox);
    task<void> _handle_message(const std::string& text);
    task<void> _send(boost::json::object payload);
    boost::json::object envelope(std::string_view type, boost::json::object data) const;
    // An error text with the key and the query masked.
    std::string safe_error_text(const std::exception_ptr& error) const;

    asio::io_context& loop_;
    const std::string api_key_;
    const AgentChannelTimings timings_;
    log::Logger& logger_;

    std::shared_ptr<ws::Connection> _ws;
    struct TaskState;
    std::shared_ptr<TaskState> _task;
    bool _running = false;
    std::size_t _backoff_index = 0;
    // Deques: appending keeps the references that on_task and on_instruction gave out.
    std::deque<Callback> _task_callbacks;
    std::deque<Callback> _instruction_callbacks;
};

// A log sink that forwards each record it receives as a "log" message on the channel,
// in a short task of its own, so that a logging call never waits on the network.
class WebSocketLogHandler final : public log::Handler {
public:
    explicit WebSocketLogHandler(AgentWSClient& ws_client, log::Level level = log::Level::debug);

    void emit(const log::Record& record) override;

    // When set, the forwarded message is the formatted record instead of its bare text.
    std::function<std::string(const log::Record&)> formatter;

private:
    AgentWSClient& _ws;
    // The channel's own logger and the WebSocket client's loggers; exact names only.
    const std::set<std::string, std::less<>> _suppressed_loggers;
};

}  // namespace ostrelle::shared
