#pragma once
// The worker's own browser for a subcommand: the worker's configuration (environment
// and .env), its Firefox profile and screenshots folder beside the executable, and one
// event loop to run the subcommand's work on.
#include <functional>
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

using BrowserWork = std::function<task<void>(WorkerBrowser&)>;

// Whether the browser follows HEADLESS, or never opens a window (a look at a page that
// needs no person).
enum class BrowserWindow { as_configured, never };

// Loads the shared library and the worker configuration; refuses, touching nothing,
// when a Firefox holds the worker's profile; sets the console log on standard error;
// starts the browser on the profile (never waiting for a log-in), runs work, and stops
// the browser. Gives the exit status: 0 when the work ran; 1, with the reason on
// standard error after "bid_worker_tool COMMAND: ", when the configuration cannot be
// read, the profile is in use or the browser cannot start; 128 + the signal's number
// when SIGINT, SIGTERM or SIGHUP stopped the work (the browser is closed all the same).
int run_with_worker_browser(std::string_view command, const BrowserWork& work,
                            BrowserWindow window = BrowserWindow::as_configured);

}  // namespace ostrelle::tool
