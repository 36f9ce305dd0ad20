#pragma once
// The login gate: open the marketplace login page and watch the page's address until
// a person has logged in through the browser window, or the tries run out.
#include <string>
#include <string_view>

#include "bid_worker/freelancer_browser/operations.hpp"
#include "bid_worker/timings.hpp"

namespace ostrelle::bid_worker {

// True when the address shows a logged-in marketplace page: it does not contain
// "login" and does contain the marketplace domain (both tested on the lower-cased
// whole address).
bool passes_login_test(std::string_view url, std::string_view domain);

// Logs the announcement, opens FREELANCER_BASE + "/login" (a failure to open escapes),
// then tests the address after each pause; true at the first pass, false after the
// last try. An address that cannot be read fails that test; when Firefox has ended,
// the gate throws BrowserGone instead.
task<bool> run_login_gate(BrowserOperations& browser, const std::string& freelancer_base,
                          const WorkerTimings& timings, std::string announcement);

}  // namespace ostrelle::bid_worker
