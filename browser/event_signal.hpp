#pragma once
// Wakes every task waiting for "something changed" (a navigation ended, a request
// finished). Waiters re-check their own condition after each wake-up.
#include <list>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "runtime/async.hpp"

namespace ostrelle::browser {

class EventSignal {
public:
    // True when notified, false when the deadline passed first. A cancellation of the
    // caller passes through as operation_aborted.
    task<bool> wait_until(steady_clock::time_point deadline);
    void notify_all();

private:
    struct Waiter {
        explicit Waiter(asio::any_io_executor executor) : timer(std::move(executor)) {}
        asio::steady_timer timer;
        bool notified = false;
    };
    std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace ostrelle::browser
