// Opening the worker's browser for a subcommand, and closing it again.
#include "tool/worker_browser.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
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

// Waits for a stop signal and gives its number.
task<int> stop_signal(asio::signal_set& signals) {
    const auto [error, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return error ? 0 : number;
}

// Starts the browser, runs the work and stops the browser; the first failure goes on,
// after the browser was stopped. A stop signal (Ctrl-C, a supervisor's TERM, the hang-up
// of a dropped SSH session) ends the work but still closes the browser: Firefox runs in
// a process group of its own, which a terminal's signals do not reach, and left running
// it would hold the profile against the worker. Gives the signal's number, or 0 when
// the work ran to its end.
task<int> with_started_browser(bid_worker::FreelancerBrowser& browser, const BrowserWork& work, WorkerBrowser& worker) {
    using namespace asio::experimental::awaitable_operators;
    asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM, SIGHUP);
    int signalled = 0;
    std::exception_ptr failure;
    try {
        co_await browser.start();
        const auto ended = co_await (work(worker) || stop_signal(signals));
        if (ended.index() == 1) signalled = std::get<1>(ended);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        co_await browser.stop();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure && !signalled) std::rethrow_exception(failure);
    co_return signalled;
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
        if (const int signalled = run_until_done(loop, with_started_browser(browser, work, worker))) {
            fail(command, fmt::format("stopped by SIG{}; the browser was closed", sigabbrev_np(signalled)));
            return 128 + signalled;
        }
    } catch (...) {
        return fail(command, "the browser failed: " + log::error_message(std::current_exception()));
    }
    return 0;
}

}  // namespace ostrelle::tool
