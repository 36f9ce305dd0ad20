#pragma once
// Telemetry of an agent: errors, one trace per unit of work and log capture, reported
// to the system's own Sentry server. Without a DSN every operation here is harmless:
// nothing is sent, and the scopes only run the work they wrap.
//
//   asio::io_context loop;
//   init_sentry(loop.get_executor(), "bidder");                    // DSN from the settings
//   NamedValues tags{{"freelancer_project_id", 101}, {"bid_amount", 80.5}};
//   co_await sentry_transaction("place_bid:FL#101", "agent.place_bid", std::move(tags),
//                               [&](sentry::Span&) -> task<void> { co_await place(); });
//
// (Declare the named values in a statement of their own: GCC 12 rejects a braced list
// of them inside a co_await expression with "array used as initializer".)
//   co_await close_sentry();                                       // at shutdown
//
// A scope runs its work as a task of its own that carries the transaction or span
// (trace.hpp), so HTTP requests and ERROR lines of that work, and of nothing
// else, belong to it. The scope marks "ok" when the work completes and
// "internal_error" when it fails, and hands the caller the very same failure; a
// cancellation passes through without a status.
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/async.hpp"
#include "shared/telemetry/client.hpp"
#include "shared/telemetry/span.hpp"
#include "shared/telemetry/trace.hpp"

namespace ostrelle::shared {

using sentry::NamedValues;

inline constexpr std::string_view DEFAULT_SENTRY_VERSION = "0.0.0";
// How long the shutdown waits for queued events to reach the server.
inline constexpr std::chrono::milliseconds SENTRY_SHUTDOWN_TIMEOUT{2000};

// Stores the component; when the setting sentry_dsn is set, starts the client on the
// loop of executor for that component (release "{component}@{version}", environment
// "production", every transaction sampled, log capture on, the two hooks below), sets
// the process-wide tags component and host and logs "Sentry initialized: ...".
void init_sentry(asio::any_io_executor executor, std::string_view component,
                 std::string_view version = DEFAULT_SENTRY_VERSION);
// The same with the DSN and the client's tuning (queue, timings, clock) given in
// options instead of the settings; the fields fixed above are overwritten.
void init_sentry(asio::any_io_executor executor, std::string_view component, std::string_view version,
                 sentry::Options options);

// The component stored by the last init_sentry ("" before).
const std::string& sentry_component();

// Stamp every error event with the component, and with exception_type (the short name
// of the failure's type) when it reports a failure. Never drop an event.
sentry::Event _before_send(sentry::Event event, const sentry::Hint& hint);
// Stamps every transaction with the component.
sentry::Event _before_send_transaction(sentry::Event event, const sentry::Hint& hint);

// The user of later events: id, and username and email when not empty.
void set_user_context(const std::string& user_id, const std::string& username = "", const std::string& email = "");

// A breadcrumb for later events; data only when values are given.
void add_breadcrumb(const std::string& message, const std::string& category = "app",
                    const std::string& level = "info", const NamedValues& data = {});

// Delivery at shutdown, bounded by timeout: flush waits for the queue; close flushes
// and then turns telemetry off. True when everything queued was delivered or dropped
// in time.
task<bool> flush_sentry(std::chrono::milliseconds timeout = SENTRY_SHUTDOWN_TIMEOUT);
task<bool> close_sentry(std::chrono::milliseconds timeout = SENTRY_SHUTDOWN_TIMEOUT);

// Reports a failed install self-check: initialises the client with dsn and release
// alone unless it is on already, captures message at level "error" and, when it had to
// start a client of its own, waits up to SENTRY_SHUTDOWN_TIMEOUT for its delivery.
void report_install_failure(const std::string& dsn, const std::string& release, const std::string& message);

namespace detail {

template <class Work>
using work_result_t = typename std::invoke_result_t<Work&, sentry::Span&>::value_type;

// Back in the caller after the work: makes the caller's trace current again, sets the
// status from how the work ended, finishes the span and passes a failure on.
void end_scope(sentry::Span& span, const std::exception_ptr& failure, const asio::any_io_executor& caller);

template <class T, class Work>
task<T> run_in_span(sentry::Span& span, Work& work) {
    if (!span.active()) co_return co_await std::invoke(work, span);
    const auto caller = co_await asio::this_coro::executor;
    const sentry::TraceExecutor traced(sentry::untraced(caller), span.trace_context());
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        try {
            co_await asio::co_spawn(traced, std::invoke(work, span), asio::use_awaitable);
        } catch (...) {
            failure = std::current_exception();
        }
        end_scope(span, failure, caller);
    } else {
        std::optional<T> result;
        try {
            result.emplace(co_await asio::co_spawn(traced, std::invoke(work, span), asio::use_awaitable));
        } catch (...) {
            failure = std::current_exception();
        }
        end_scope(span, failure, caller);
        co_return std::move(*result);
    }
}

}  // namespace detail

// Runs work (a callable taking sentry::Span& and giving task<T>) as the transaction
// name with the op ("task" when not given) and the named values as its tags.
template <class Work>
task<detail::work_result_t<Work>> sentry_transaction(std::string name, std::string op, NamedValues tags, Work work) {
    auto transaction = sentry::start_transaction(std::move(name), std::move(op));
    for (const auto& [key, value] : tags) transaction.set_tag(key, value);
    co_return co_await detail::run_in_span<detail::work_result_t<Work>>(transaction, work);
}

template <class Work>
task<detail::work_result_t<Work>> sentry_transaction(std::string name, std::string op, Work work) {
    co_return co_await sentry_transaction(std::move(name), std::move(op), NamedValues{}, std::move(work));
}

template <class Work>
task<detail::work_result_t<Work>> sentry_transaction(std::string name, Work work) {
    co_return co_await sentry_transaction(std::move(name), "task", NamedValues{}, std::move(work));
}

// Runs work as a span of the current transaction with the op, the description ("" when
// not given) and the named values as its data. Outside a transaction it only runs work.
template <class Work>
task<detail::work_result_t<Work>> sentry_span(std::string op, std::string description, NamedValues data, Work work) {
    auto span = sentry::start_span(std::move(op), std::move(description));
    for (auto& [key, value] : data) span.set_data(key, std::move(value));
    co_return co_await detail::run_in_span<detail::work_result_t<Work>>(span, work);
}

template <class Work>
task<detail::work_result_t<Work>> sentry_span(std::string op, std::string description, Work work) {
    co_return co_await sentry_span(std::move(op), std::move(description), NamedValues{}, std::move(work));
}

template <class Work>
task<detail::work_result_t<Work>> sentry_span(std::string op, Work work) {
    co_return co_await sentry_span(std::move(op), "", NamedValues{}, std::move(work));
}

}  // namespace ostrelle::shared
