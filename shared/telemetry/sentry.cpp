// Telemetry's entry points: start, tags, captures, transactions, spans, close.
#include "shared/telemetry/sentry.hpp"

#include <unistd.h>

#include <climits>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "shared/settings/config.hpp"
#include "shared/telemetry/event.hpp"

namespace ostrelle::shared {

namespace {

// Sets up the Sentry client for one component and forwards the application's telemetry calls to
// it. The shorter init_sentry reads the DSN from the settings and passes on to the longer one,
// which fixes the options, starts the client and sets the common tags. The component name is a
// process-wide string that init_sentry writes and the event hooks read. end_scope closes the span
// around a finished piece of work.
std::string& stored_component() {
    static std::string component;
    return component;
}

std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    // gethostname need not terminate a name it cuts off; the zeroed buffer and the size reduced by
    // one leave a final zero in place.
    if (gethostname(name, sizeof name - 1) != 0) return "unknown";
    return name;
}

void stamp_component(sentry::Event& event) {
    auto* tags = event.if_contains("tags");
    // A missing tags entry, or one that is not an object, is replaced by an empty object, so
    // afterwards event["tags"] holds an object.
    if (!tags || !tags->is_object()) tags = &(event["tags"] = boost::json::object());
    tags->get_object()["component"] = stored_component();
}

}  // namespace

void init_sentry(asio::any_io_executor executor, std::string_view component, std::string_view version) {
    sentry::Options options;
    // Stored before the DSN is looked at, so sentry_component answers even when telemetry stays
    // off.
    stored_component() = component;
    options.dsn = get_settings().sentry_dsn;
    if (options.dsn.empty()) return;
    init_sentry(std::move(executor), component, version, std::move(options));
}

void init_sentry(asio::any_io_executor executor, std::string_view component, std::string_view version,
                 sentry::Options options) {
    stored_component() = component;
    if (options.dsn.empty()) return;
    const std::string host = host_name();
    // host and release are locals copied into the options, because the options are moved away
    // before the tags and the log line use them.
    const std::string release = fmt::format("{}@{}", component, version);
    options.environment = "production";
    options.release = release;
    options.server_name = host;
    options.traces_sample_rate = 1.0;
    options.profiles_sample_rate = 1.0;
    options.continuous_profiling_auto_start = true;
    options.send_default_pii = false;
    options.log_capture = true;
    options.breadcrumb_level = log::Level::info;
    options.event_level = log::Level::error;
    // The client's hook type may return no event; this wrapper fits the plain return value of
    // _before_send to it.
    options.before_send = [](sentry::Event event, const sentry::Hint& hint) -> std::optional<sentry::Event> {
        return _before_send(std::move(event), hint);
    };
    options.before_send_transaction = [](sentry::Event event,
                                         const sentry::Hint& hint) -> std::optional<sentry::Event> {
        return _before_send_transaction(std::move(event), hint);
    };
    if (!sentry::init(std::move(executor), std::move(options))) return;
    sentry::set_tag("component", boost::json::string(component));
    sentry::set_tag("host", boost::json::string(host));
    log::get_logger("shared.sentry")
        .info("Sentry initialized: component={} host={} release={}", component, host, release);
}

const std::string& sentry_component() { return stored_component(); }

sentry::Event _before_send(sentry::Event event, const sentry::Hint& hint) {
    // Has to come first: it makes sure that tags is an object, which get_object below requires.
    stamp_component(event);
    if (hint.exc_info)
        event["tags"].get_object()["exception_type"] = sentry::short_type_name(hint.exc_info);
    return event;
}

sentry::Event _before_send_transaction(sentry::Event event, const sentry::Hint&) {
    stamp_component(event);
    return event;
}

void set_user_context(const std::string& user_id, const std::string& username, const std::string& email) {
    // The id is set even when empty, unlike the two optional fields.
    boost::json::object user{{"id", user_id}};
    if (!username.empty()) user["username"] = username;
    if (!email.empty()) user["email"] = email;
    sentry::set_user(std::move(user));
}

void add_breadcrumb(const std::string& message, const std::string& category, const std::string& level,
                    const NamedValues& data) {
    boost::json::object values;
    // When a key occurs twice, the later value replaces the earlier one.
    for (const auto& [key, value] : data) values[key] = value;
    sentry::add_breadcrumb(message, category, level, std::move(values));
}

task<bool> flush_sentry(std::chrono::milliseconds timeout) { co_return co_await sentry::flush(timeout); }

task<bool> close_sentry(std::chrono::milliseconds timeout) { co_return co_await sentry::close(timeout); }

void report_install_failure(const std::string& dsn, const std::string& release, const std::string& message) {
    // A client that is already running keeps its own DSN and release, and this call does not wait
    // for the delivery.
    if (sentry::is_initialized()) {
        sentry::capture_message(message, "error");
        return;
    }
    // The host has no loop yet: a short one of our own delivers the report.
    asio::io_context loop;
    sentry::Options options;
    options.dsn = dsn;
    options.release = release;
    options.log_capture = false;
    if (!sentry::init(loop.get_executor(), std::move(options))) return;
    sentry::capture_message(message, "error");
    // The coroutine only starts to run inside loop.run(), which blocks this thread until the loop
    // has no work left. Spawning close first makes the delivery part of that work, and the client
    // is closed before the loop is destroyed.
    asio::co_spawn(loop, sentry::close(SENTRY_SHUTDOWN_TIMEOUT), asio::detached);
    loop.run();
}

namespace detail {

void end_scope(sentry::Span& span, const std::exception_ptr& failure, const asio::any_io_executor& caller) {
    // Done before the rethrow below, so the caller goes on under its own trace after a failure
    // too.
    sentry::set_current_trace(sentry::trace_of(caller));
    if (!failure) {
        span.set_status("ok");
    } else if (!is_cancellation(failure)) {
        span.set_status("internal_error");
    }
    // The span must be finished before the rethrow, which leaves the function.
    span.finish();
    // The rethrow also keeps run_in_span from reading its result, which is empty after a failure.
    if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

}  // namespace ostrelle::shared
