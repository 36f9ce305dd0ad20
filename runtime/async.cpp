// Coroutine helpers: pauses, cancellable detached tasks, deadlines.
#include "runtime/async.hpp"

#include <boost/system/system_error.hpp>

namespace ostrelle {

task<void> sleep_for(steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

bool is_cancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

void TaskHandle::cancel() const {
    if (state_ && !state_->done) state_->signal.emit(asio::cancellation_type::all);
}

}  // namespace ostrelle
