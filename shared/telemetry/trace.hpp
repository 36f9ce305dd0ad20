#pragma once
// Which trace a piece of code belongs to. Asio coroutines have no task-local storage,
// so a task that runs inside a transaction runs on a TraceExecutor: an executor that
// wraps the loop's own and carries the task's trace. Every time the loop runs a piece
// of that task, the wrapper makes the trace "current" on the thread for exactly that
// long, so plain functions called by the task (log capture, the HTTP client's request
// observer) can find it with current_trace(), and code of other tasks never sees it.
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "runtime/async.hpp"

namespace ostrelle::shared::sentry {

struct TransactionState;

// A task's place in a trace: its open transaction and the span its new spans hang under.
struct TraceContext {
    std::shared_ptr<TransactionState> transaction;
    std::string parent_span_id;
};

// The trace of the code running now on this thread, or null outside any transaction.
const std::shared_ptr<const TraceContext>& current_trace();

// Makes a trace current until the end of the scope, then restores what was current.
class CurrentTraceScope {
public:
    explicit CurrentTraceScope(std::shared_ptr<const TraceContext> trace);
    ~CurrentTraceScope();
    CurrentTraceScope(const CurrentTraceScope&) = delete;
    CurrentTraceScope& operator=(const CurrentTraceScope&) = delete;

private:
    std::shared_ptr<const TraceContext> previous_;
};

// Sets the current trace without restoring it later: for a coroutine that resumes
// inline inside another task's run and must show its own trace from there on.
void set_current_trace(std::shared_ptr<const TraceContext> trace);

class TraceExecutor {
public:
    using Inner = asio::any_io_executor;

    TraceExecutor(Inner inner, std::shared_ptr<const TraceContext> trace)
        : inner_(std::move(inner)), trace_(std::move(trace)) {}

    const Inner& inner() const noexcept { return inner_; }
    const std::shared_ptr<const TraceContext>& trace() const noexcept { return trace_; }

    template <class Property>
    auto query(const Property& property) const
        -> decltype(asio::query(std::declval<const Inner&>(), property)) {
        return asio::query(inner_, property);
    }

    template <class Property>
    auto require(const Property& property) const
        -> std::enable_if_t<std::is_convertible_v<decltype(asio::require(std::declval<const Inner&>(), property)), Inner>,
                            TraceExecutor> {
        return TraceExecutor(asio::require(inner_, property), trace_);
    }

    template <class Property>
    auto prefer(const Property& property) const
        -> std::enable_if_t<std::is_convertible_v<decltype(asio::prefer(std::declval<const Inner&>(), property)), Inner>,
                            TraceExecutor> {
        return TraceExecutor(asio::prefer(inner_, property), trace_);
    }

    template <class Function>
    void execute(Function&& function) const {
        inner_.execute([trace = trace_, function = std::forward<Function>(function)]() mutable {
            CurrentTraceScope scope(std::move(trace));
            function();
        });
    }

    friend bool operator==(const TraceExecutor& a, const TraceExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.trace_ == b.trace_;
    }
    friend bool operator!=(const TraceExecutor& a, const TraceExecutor& b) noexcept { return !(a == b); }

private:
    Inner inner_;
    std::shared_ptr<const TraceContext> trace_;
};

// The loop's own executor under any trace wrappers.
asio::any_io_executor untraced(const asio::any_io_executor& executor);

// The trace an executor carries, or null.
std::shared_ptr<const TraceContext> trace_of(const asio::any_io_executor& executor);

}  // namespace ostrelle::shared::sentry
