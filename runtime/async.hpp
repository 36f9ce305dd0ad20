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
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
// first (op is then cancelled).
template <class T>
task<T> with_timeout(task<T> op, steady_clock::duration limit, std::string what) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto result = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    if (result.index() == 1) throw TimeoutError(what);
    if constexpr (std::is_void_v<T>) {
        co_return;
    } else {
        co_return std::move(std::get<0>(result));
    }
}

}  // namespace ostrelle
