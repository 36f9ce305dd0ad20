// Opening the worker's browser for a subcommand, and closing it again.
#include "tool/worker_browser.hpp"

#include <cstdio>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "browser/profile.hpp"
#include "runtime/log.hpp"
#include "runtime/run_until_done.hpp"
#include "shared/settings/library.hpp"

namespace ostrelle::tool {

namespace {

int fail(std::string_view command, const std::string& reason) {
    std::fflush(stdout);
    fmt::print(stderr, "bid_worker_tool {}: {}\n", command, reason);
    return 1;
}

// Starts the browser, runs the work and stops the browser; the first failure goes on,
// after the browser was stopped.
task<void> with_started_browser(bid_worker::FreelancerBrowser& browser, const BrowserWork& work, WorkerBrowser& worker) {
    std::exception_ptr failure;
    try {
        co_await browser.start();
        co_await work(worker);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        co_await browser.stop();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

int run_with_worker_browser(std::string_view command, const BrowserWork& work, BrowserWindow window) {
    bid_worker::WorkerConfig config;
    bid_worker::WorkerKeys keys;
    bid_worker::WorkerTimings timings;
    try {
        shared::load_library();
        config = bid_worker::load_worker_config();
        keys = bid_worker::load_worker_keys();
        timings = bid_worker::load_worker_timings();
    } catch (...) {
        return fail(command, "cannot read the worker's configuration: " + log::error_message(std::current_exception()));
    }

    // Checked before anything is created or written: the running worker owns the profile.
    if (const auto holder = browser::profile_holder(config.BROWSER_DATA_DIR)) {
        return fail(command, fmt::format("the worker's browser profile {} is in use by a running Firefox (pid {}); "
                                         "stop the worker (or close that browser) and try again",
                                         config.BROWSER_DATA_DIR.string(), *holder));
    }

    log::setup_console(log::Level::info, stderr);
    auto settings = bid_worker::browser_settings(config);
    if (window == BrowserWindow::never) settings.HEADLESS = true;
    try {
        bid_worker::create_browser_directories(settings);
        asio::io_context loop;
        bid_worker::FreelancerBrowser browser(settings);
        WorkerBrowser worker{browser, config, keys, timings};
        run_until_done(loop, with_started_browser(browser, work, worker));
    } catch (...) {
        return fail(command, "the browser failed: " + log::error_message(std::current_exception()));
    }
    return 0;
}

}  // namespace ostrelle::tool
