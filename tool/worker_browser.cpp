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
#include "runtime/failure.hpp"
#include "runtime/log.hpp"
#include "runtime/run_until_done.hpp"
#include "shared/settings/library.hpp"
#include "tool/exit_status.hpp"

namespace ostrelle::tool {

namespace {

// The failure in the subcommand's JSON and, for the person at the terminal, on
// standard error.
int fail(const BrowserCommand& command, ExitStatus status, const std::string& reason) {
    command.print_failure(reason);
    std::fflush(stdout);
    fmt::print(stderr, "bid_worker_tool {}: {}\n", command.name, reason);
    return status;
}

// Waits for a stop signal and gives its number.
task<int> stop_signal(asio::signal_set& signals) {
    const auto [error, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return error ? 0 : number;
}

// How the work on the browser ended.
struct Outcome {
    int signalled = 0;  // the stop signal's number
    bool started = false;
    std::string error;  // the operation's error, as its work gave it; its JSON is out
    std::exception_ptr failure;  // of the start or of the work
    std::exception_ptr stop_failure;
};

// Starts the browser, runs the work and stops the browser, whatever happened before. A
// stop signal (Ctrl-C, a supervisor's TERM, the hang-up of a dropped SSH session) ends
// the work but still closes the browser: Firefox runs in a process group of its own,
// which a terminal's signals do not reach, and left running it would hold the profile
// against the worker.
task<Outcome> with_started_browser(bid_worker::FreelancerBrowser& browser, const BrowserCommand& command,
                                   WorkerBrowser& worker) {
    using namespace asio::experimental::awaitable_operators;
    asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM, SIGHUP);
    Outcome outcome;
    try {
        co_await browser.start();
        outcome.started = true;
        auto ended = co_await (command.work(worker) || stop_signal(signals));
        if (ended.index() == 0) {
            outcome.error = std::move(std::get<0>(ended));
        } else {
            outcome.signalled = std::get<1>(ended);
        }
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    try {
        co_await browser.stop();
    } catch (...) {
        outcome.stop_failure = std::current_exception();
    }
    co_return outcome;
}

}  // namespace

int run_with_worker_browser(const BrowserCommand& command) {
    bid_worker::WorkerConfig config;
    bid_worker::WorkerKeys keys;
    bid_worker::WorkerTimings timings;
    try {
        shared::load_library();
        config = bid_worker::load_worker_config();
        keys = bid_worker::load_worker_keys();
        timings = bid_worker::load_worker_timings();
    } catch (...) {
        return fail(command, EXIT_OPERATION_FAILED,
                    "cannot read the worker's configuration: " + log::error_message(std::current_exception()));
    }

    // Checked before anything is created or written: the running worker owns the profile.
    if (const auto holder = browser::profile_holder(config.BROWSER_DATA_DIR)) {
        return fail(command, EXIT_PROFILE_IN_USE,
                    fmt::format("the worker's browser profile {} is in use by a running Firefox (pid {}); "
                                "stop the worker (or close that browser) and try again",
                                config.BROWSER_DATA_DIR.string(), *holder));
    }

    log::setup_console(log::Level::info, stderr);
    auto settings = bid_worker::browser_settings(config);
    settings.HEADLESS = !command.window;
    std::shared_ptr<void> display;
    if (command.prepare_display) {
        try {
            display = command.prepare_display();
        } catch (...) {
            return fail(command, EXIT_BROWSER_FAILED,
                        "the browser could not start: " + log::error_message(std::current_exception()));
        }
    }
    Outcome outcome;
    try {
        bid_worker::create_browser_directories(settings);
        asio::io_context loop;
        bid_worker::FreelancerBrowser browser(settings, timings.browser);
        WorkerBrowser worker{browser, config, keys, timings};
        outcome = run_until_done(loop, with_started_browser(browser, command, worker));
    } catch (...) {
        outcome.failure = std::current_exception();
    }

    if (outcome.signalled) {
        std::fflush(stdout);
        fmt::print(stderr, "bid_worker_tool {}: stopped by SIG{}; the browser was closed\n", command.name,
                   sigabbrev_np(outcome.signalled));
        return 128 + outcome.signalled;
    }
    if (outcome.failure && !outcome.started) {
        const auto reason = log::error_message(outcome.failure);
        if (failure_is<browser::ProfileInUseError>(outcome.failure)) return fail(command, EXIT_PROFILE_IN_USE, reason);
        return fail(command, EXIT_BROWSER_FAILED, "the browser could not start: " + reason);
    }
    if (outcome.failure) return fail(command, EXIT_OPERATION_FAILED, log::error_message(outcome.failure));
    if (outcome.stop_failure) {
        // The result is out already; the person learns that the browser may still run.
        fmt::print(stderr, "bid_worker_tool {}: the browser did not close cleanly: {}\n", command.name,
                   log::error_message(outcome.stop_failure));
        return EXIT_OPERATION_FAILED;
    }
    return outcome.error.empty() ? EXIT_DONE : EXIT_OPERATION_FAILED;
}

}  // namespace ostrelle::tool
