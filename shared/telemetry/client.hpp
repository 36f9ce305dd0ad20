#pragma once
// Our Sentry client: one per process, speaking the envelope protocol over our HTTP
// client. Captures never wait and never fail into the host; delivery runs on the loop
// (see transport.hpp). While it is not initialised every call does nothing.
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "runtime/async.hpp"
#include "runtime/log.hpp"
#include "shared/telemetry/span.hpp"
#include "shared/telemetry/transport.hpp"

namespace ostrelle::shared::sentry {

inline constexpr std::string_view SDK_NAME = "ostrelle.cpp";
inline constexpr std::string_view SDK_VERSION = "1.0.0";

using Event = boost::json::object;
// Named values in the order given (tags, span data, breadcrumb data).
using NamedValues = std::vector<std::pair<std::string, boost::json::value>>;

// What the hooks learn beside the event: the failure it reports, if any.
struct Hint {
    std::exception_ptr exc_info;
};

// Gives the event to send, or nullopt to drop it. A hook that throws drops the event.
using EventHook = std::function<std::optional<Event>(Event event, const Hint& hint)>;

struct Options {
    // Empty: telemetry off.
    std::string dsn;
    std::string release;
    std::string environment = "production";
    std::string server_name;
    double traces_sample_rate = 0.0;
    // Kept for the configuration; this client does not profile (shared/telemetry/README.md).
    double profiles_sample_rate = 0.0;
    bool continuous_profiling_auto_start = false;
    // The client adds no personal data of its own accord (no IP address, no user name).
    bool send_default_pii = false;
    // Log capture: records at breadcrumb_level and above become breadcrumbs, records
    // at event_level and above also become error events.
    bool log_capture = true;
    log::Level breadcrumb_level = log::Level::info;
    log::Level event_level = log::Level::error;
    EventHook before_send;
    EventHook before_send_transaction;
    std::size_t max_breadcrumbs = 100;
    std::size_t max_spans = 1000;
    std::size_t queue_capacity = 100;
    TransportTimings timings;
    // The monotonic clock of rate-limit windows; tests move it.
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

// Starts the process-wide client on the loop of executor, replacing one started
// before. An empty DSN leaves the client off; a malformed one too, with an ERROR line
// on shared.sentry that names the fault (never the key). True when the client is on.
bool init(asio::any_io_executor executor, Options options);
bool is_initialized();

// Set on the process-wide scope, carried by every later event and transaction.
void set_tag(const std::string& key, const boost::json::value& value);
// {"id", "username", "email"}: the user of later events and transactions.
void set_user(boost::json::object user);
// A breadcrumb: message, category, level ("info", ...), and data when not empty.
void add_breadcrumb(std::string message, std::string category, std::string level, boost::json::object data = {});

// An event of the given level with the message as its text.
void capture_message(const std::string& message, std::string_view level = "error");
// An event from a log record, as the log capture makes them.
void capture_log_record(const log::Record& record);

// Waits, at most timeout, until every captured event has been delivered or dropped;
// true when done in time. Call on the loop.
task<bool> flush(std::chrono::milliseconds timeout);
// flush(timeout), then turns the client off (the log capture and request spans end
// with it). Call on the loop.
task<bool> close(std::chrono::milliseconds timeout);

// The delivery counters of the client that is on, if one is.
std::optional<TransportStats> transport_stats();

}  // namespace ostrelle::shared::sentry
