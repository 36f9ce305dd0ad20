#pragma once
// Coroutine helpers on the one Asio event loop: pauses, detached tasks that can be
// cancelled, and a deadline around an awaited operation.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace ostrelle {

namespace asio = boost::asio;
template <class T = void>
using task = asio::awaitable<T>;
using steady_clock = std::chrono::steady_clock;
using milliseconds = std::chrono::milliseconds;

// Raised by with_timeout when the deadline passes first.
class TimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Suspends the calling task; a cancellation surfaces as operation_aborted.
task<void> sleep_for(steady_clock::duration duration);

// True when the failure is the cancellation of the task (operation_aborted).
bool is_cancellation(const std::exception_ptr& error);

// A detached task that can be cancelled from outside. Dropping the handle does not
// cancel the task.
class TaskHandle {
public:
    struct State {
        asio::cancellation_signal signal;
        bool done = false;
    };

    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void cancel() const;
    bool done() const { return state_ && state_->done; }

private:
    std::shared_ptr<State> state_;
};

// Starts body as a task of its own. on_end, when given, learns how it ended (null when
// it returned); otherwise a failure is dropped silently.
template <class Executor>
TaskHandle spawn(Executor executor, task<void> body, std::function<void(std::exception_ptr)> on_end = {}) {
    auto state = std::make_shared<TaskHandle::State>();
    asio::co_spawn(executor, std::move(body),
                   asio::bind_cancellation_slot(state->signal.slot(),
                                                [state, on_end = std::move(on_end)](std::exception_ptr error) {
                                                    state->done = true;
                                                    if (on_end) on_end(error);
                                                }));
    return TaskHandle(std::move(state));
}

// Runs op with a deadline: its result, or TimeoutError(what) when the deadline passes
// first (op is then cancelled and awaited). A failure of op, however early, comes
// through as itself; a cancellation from outside surfaces as operation_aborted.
template <class T>
task<T> with_timeout(task<T> op, steady_clock::duration limit, std::string what) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    auto results = co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(op), asio::deferred),
                                                                    timer.async_wait(asio::deferred))
                       .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const auto& order = std::get<0>(results);
    const auto& failure = std::get<1>(results);
    const auto& timer_error = std::get<std::tuple_size_v<decltype(results)> - 1>(results);
    bool deadline_first = order[0] == 1;
    if (deadline_first && !timer_error) throw TimeoutError(what);
    if (failure) std::rethrow_exception(failure);
    if (deadline_first) throw boost::system::system_error(asio::error::operation_aborted);
    if constexpr (!std::is_void_v<T>) co_return std::move(std::get<2>(results));
}

}  // namespace ostrelle
