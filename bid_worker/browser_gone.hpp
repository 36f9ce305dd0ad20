#pragma once
// Firefox ended under the running worker. Every later page operation would fail while
// the heartbeat still reported the worker alive, so the worker stops instead and
// leaves a fresh start on the same profile to its supervisor.
#include <stdexcept>

#include "bid_worker/freelancer_browser/operations.hpp"

namespace ostrelle::bid_worker {

// Ends the poll cycle and the main task: no handler of the cycle takes it; the
// shutdown runs and the process ends with a non-zero status.
class BrowserGone : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// When Firefox has ended on its own: logs one ERROR line naming how, and throws
// BrowserGone. Returns when it still runs.
void stop_if_browser_gone(const BrowserOperations& browser);

bool is_browser_gone(const std::exception_ptr& error);

}  // namespace ostrelle::bid_worker
