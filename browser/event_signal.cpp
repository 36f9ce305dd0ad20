// The wake-up signal that waiters on navigations and requests share.
#include "browser/event_signal.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/system/system_error.hpp>

namespace ostrelle::browser {

task<bool> EventSignal::wait_until(steady_clock::time_point deadline) {
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    waiter->timer.expires_at(deadline);
    auto position = waiters_.insert(waiters_.end(), waiter);
    boost::system::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Once notified, the waiter's entry has left waiters_ with the moved list, so position may no
    // longer be used.
    if (!waiter->notified) waiters_.erase(position);
    // Tested before ec, because notify_all also ends the wait with operation_aborted; only the
    // flag tells a wake-up from a cancelled caller.
    if (waiter->notified) co_return true;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    co_return false;
}

void EventSignal::notify_all() {
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& waiter : waiters) {
        // Set before the cancel, so that a timer which has just expired still counts as notified.
        waiter->notified = true;
        waiter->timer.cancel();
    }
}

}  // namespace ostrelle::browser
