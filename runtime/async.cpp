// Coroutine helpers: pauses, cancellable detached tasks, deadlines.
#include "runtime/async.hpp"

#include <boost/system/system_error.hpp>

#include "runtime/failure.hpp"

namespace ostrelle {

task<void> sleep_for(steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

bool is_cancellation(const std::exception_ptr& error) {
    // A TimeoutError from with_timeout is no system_error, so it gives null here and does not
    // count as a cancellation.
    const auto* system = failure_as<boost::system::system_error>(error);
    return system && system->code() == asio::error::operation_aborted;
}

void TaskHandle::cancel() const {
    // A default-made handle has no state and a finished task nothing to cancel; both make this a
    // no-op.
    if (state_ && !state_->done) state_->signal.emit(asio::cancellation_type::all);
}

}  // namespace ostrelle
