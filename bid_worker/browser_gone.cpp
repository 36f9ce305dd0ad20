// Telling that Firefox ended under the running worker, and the line that says so.
#include "bid_worker/browser_gone.hpp"

#include <fmt/format.h>

#include "runtime/failure.hpp"
#include "runtime/log.hpp"

namespace ostrelle::bid_worker {

void stop_if_browser_gone(const BrowserOperations& browser) {
    const auto exit = browser.browser_exit();
    if (!exit) return;
    log::get_logger("bidder").error("Firefox ended unexpectedly ({}); stopping so that a fresh worker can start",
                                    *exit);
    throw BrowserGone(fmt::format("Firefox ended under the running worker ({})", *exit));
}

bool is_browser_gone(const std::exception_ptr& error) { return failure_is<BrowserGone>(error); }

}  // namespace ostrelle::bid_worker
