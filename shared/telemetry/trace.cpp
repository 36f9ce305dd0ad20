// The executor that carries a task's trace through its coroutines.
#include "shared/telemetry/trace.hpp"

namespace ostrelle::shared::sentry {

namespace {

// Keeps one current trace per thread and gives out a reference to that slot, so readers and
// writers on a thread share it. CurrentTraceScope swaps a trace in and its destructor puts the
// saved one back, so nested scopes must end in reverse order. A trace placed by set_current_trace
// lasts until the next write, which may be an enclosing scope ending.
std::shared_ptr<const TraceContext>& current_slot() {
    thread_local std::shared_ptr<const TraceContext> current;
    return current;
}

}  // namespace

const std::shared_ptr<const TraceContext>& current_trace() { return current_slot(); }

CurrentTraceScope::CurrentTraceScope(std::shared_ptr<const TraceContext> trace)
    : previous_(std::exchange(current_slot(), std::move(trace))) {}

CurrentTraceScope::~CurrentTraceScope() { current_slot() = std::move(previous_); }

void set_current_trace(std::shared_ptr<const TraceContext> trace) { current_slot() = std::move(trace); }

asio::any_io_executor untraced(const asio::any_io_executor& executor) {
    if (const auto* traced = executor.target<TraceExecutor>()) return traced->inner();
    return executor;
}

// Reads what the executor carries, not the thread's slot, so the result does not depend on which
// task is running.
std::shared_ptr<const TraceContext> trace_of(const asio::any_io_executor& executor) {
    if (const auto* traced = executor.target<TraceExecutor>()) return traced->trace();
    return nullptr;
}

}  // namespace ostrelle::shared::sentry
