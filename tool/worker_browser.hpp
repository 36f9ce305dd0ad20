#pragma once
// The worker's own browser for a subcommand: the worker's configuration (environment
// and .env), its Firefox profile and screenshots folder beside the executable, its
// timings (OSTRELLE_TEST_TIMINGS for tests), and one event loop to run the
// subcommand's work on. The browser is headless but for the one subcommand that needs
// a person at its window (login).
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bid_worker/config.hpp"
#include "bid_worker/freelancer_browser/freelancer_browser.hpp"
#include "bid_worker/timings.hpp"
#include "runtime/async.hpp"

namespace ostrelle::tool {

// What a subcommand's work gets: the started browser and the worker's configuration.
struct WorkerBrowser {
    bid_worker::FreelancerBrowser& browser;
    const bid_worker::WorkerConfig& config;
    const bid_worker::WorkerKeys& keys;
    const bid_worker::WorkerTimings& timings;
};

struct BrowserCommand {
    std::string_view name;
    // Runs the operation on the started browser and prints its JSON; gives the
    // operation's error, empty when it succeeded.
    std::function<task<std::string>(WorkerBrowser&)> work;
    // Prints the subcommand's JSON for a failure its work could not report: the
    // configuration, the profile in use, the browser not starting, the work itself
    // failing.
    std::function<void(const std::string& error)> print_failure;
    // Shows the browser's window instead of running it headless.
    bool window = false;
    // Called once the profile is known to be free, before the browser starts: sets up
    // the display for the window and gives what must live until the browser is closed.
    // Throwing counts as the browser not starting.
    std::function<std::shared_ptr<void>()> prepare_display = nullptr;
};

// Loads the shared library and the worker configuration; refuses, touching nothing,
// when a Firefox holds the worker's profile; sets the console log on standard error;
// starts the browser on the profile (never waiting for a log-in), runs the work, and
// stops the browser. A failure is printed in the subcommand's JSON and, after
// "bid_worker_tool COMMAND: ", on standard error. Gives the exit status
// (exit_status.hpp); 128 + the signal's number when SIGINT, SIGTERM or SIGHUP stopped
// the work (the browser is closed all the same, nothing is printed on standard output).
int run_with_worker_browser(const BrowserCommand& command);

}  // namespace ostrelle::tool
