// bid_worker_tool login [--remote]: the one way to log the worker's account in.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "bid_worker/config.hpp"
#include "bid_worker/freelancer_browser/operations.hpp"
#include "bid_worker/login_gate.hpp"
#include "bid_worker/process.hpp"
#include "bid_worker/timings.hpp"
#include "browser/profile.hpp"
#include "runtime/json_encode.hpp"
#include "runtime/log.hpp"
#include "runtime/run_until_done.hpp"
#include "shared/settings/library.hpp"
#include "tool/remote_screen.hpp"
#include "tool/subcommands.hpp"

namespace ostrelle::tool {

namespace {


enum class Outcome { logged_in, timed_out };

int fail(const std::string& reason) {
    std::fflush(stdout);
    fmt::print(stderr, "bid_worker_tool login: {}\n", reason);
    return 1;
}

void print_result(bool logged_in, const bid_worker::WorkerConfig& config, const std::string& error) {
    boost::json::object result{{"logged_in", logged_in}, {"browser_data", config.BROWSER_DATA_DIR.string()}};
    if (!error.empty()) result["error"] = error;
    fmt::print("{}\n", json::encode_ascii(result));
    std::fflush(stdout);
}

// The worker's own gate (its log-in test and its time-out), then the pause in which
// Firefox writes the session to the profile.
task<Outcome> gate_then_save(bid_worker::BrowserOperations& browser, const bid_worker::WorkerConfig& config,
                             const bid_worker::WorkerTimings& timings) {
    auto& logger = log::get_logger("bidder");
    const bool logged_in = co_await bid_worker::run_login_gate(
        browser, config.FREELANCER_BASE, timings,
        "Opening the marketplace's log-in page \u2014 log in via the browser window...");
    if (!logged_in) co_return Outcome::timed_out;
    logger.info("Login detected! Waiting {}s to save session cookies...",
                std::chrono::duration_cast<std::chrono::seconds>(timings.session_save_wait).count());
    co_await sleep_for(timings.session_save_wait);
    logger.info("Session saved.");
    co_return Outcome::logged_in;
}

task<int> stop_signal(asio::signal_set& signals) {
    const auto [error, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return error ? 0 : number;
}

// The outcome, or the number of the signal that ended the wait; Firefox is closed
// either way, so the session it holds is written and the profile is free.
task<std::variant<Outcome, int>> log_in(bid_worker::BrowserOperations& browser, const bid_worker::WorkerConfig& config,
                                        const bid_worker::WorkerTimings& timings) {
    using namespace asio::experimental::awaitable_operators;
    asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM, SIGHUP);
    std::variant<Outcome, int> ended = Outcome::timed_out;
    std::exception_ptr failure;
    try {
        co_await browser.start();
        const auto first = co_await (gate_then_save(browser, config, timings) || stop_signal(signals));
        if (first.index() == 0) ended = std::get<0>(first);
        else ended = std::get<1>(first);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        co_await browser.stop();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    co_return ended;
}

int run_login(Arguments args) {
    const auto& command = login_command();
    const bool remote = args.size() == 1 && args[0] == "--remote";
    if (!args.empty() && !remote) return usage_error(command, "takes no arguments but --remote");

    bid_worker::WorkerConfig config;
    bid_worker::WorkerTimings timings;
    try {
        shared::load_library();
        config = bid_worker::load_worker_config();
        timings = bid_worker::load_worker_timings();
    } catch (...) {
        return fail("cannot read the worker's configuration: " + log::error_message(std::current_exception()));
    }
    // Checked before anything is created or written: the running worker owns the profile.
    if (const auto holder = browser::profile_holder(config.BROWSER_DATA_DIR)) {
        return fail(fmt::format("the worker's browser profile {} is in use by a running Firefox (pid {}); "
                                "stop the worker and try again",
                                config.BROWSER_DATA_DIR.string(), *holder));
    }
    if (!remote && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        return fail("there is no display for the browser window here; use 'bid_worker_tool login --remote' "
                    "on a server without a desktop");
    }

    log::setup_console(log::Level::info, stderr);
    std::unique_ptr<RemoteScreen> screen;
    if (remote) {
        try {
            screen = RemoteScreen::start();
        } catch (...) {
            return fail("cannot start the log-in screen: " + log::error_message(std::current_exception()));
        }
        ::setenv("DISPLAY", screen->display().c_str(), 1);
        ::setenv("XAUTHORITY", screen->xauthority().c_str(), 1);
        std::fflush(stdout);
        fmt::print(stderr, "{}", screen->instructions());
        std::fflush(stderr);
    }

    auto settings = bid_worker::browser_settings(config);
    settings.HEADLESS = false;
    std::variant<Outcome, int> ended;
    try {
        bid_worker::create_browser_directories(settings);
        // The loop outlives the browser, whose connection belongs to it.
        asio::io_context loop;
        const auto browser = bid_worker::make_freelancer_browser(settings, timings.browser);
        ended = run_until_done(loop, log_in(*browser, config, timings));
    } catch (...) {
        return fail("the browser failed: " + log::error_message(std::current_exception()));
    }
    if (const int* signalled = std::get_if<int>(&ended)) {
        fail(fmt::format("stopped by SIG{} before a log-in; the browser was closed", sigabbrev_np(*signalled)));
        return 128 + *signalled;
    }
    if (std::get<Outcome>(ended) == Outcome::timed_out) {
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(timings.login_gate_interval) *
                            timings.login_gate_tries;
        const auto error = fmt::format("no log-in within {}s; run bid_worker_tool login again", waited.count());
        print_result(false, config, error);
        fmt::print(stderr, "bid_worker_tool login: {}\n", error);
        return bid_worker::EXIT_LOGIN_TIMEOUT;
    }
    print_result(true, config, "");
    return 0;
}

}  // namespace

const Subcommand& login_command() {
    static const Subcommand command{
        "login",
        "log the worker's marketplace account in through a browser window",
        "Usage: bid_worker_tool login [--remote]\n"
        "\n"
        "Opens the marketplace's log-in page in a visible Firefox on the worker's browser\n"
        "profile (browser_data/ in OSTRELLE_STATE_DIR, else beside the executable) and waits,\n"
        "as the worker does, until a person has logged in through that window. It then keeps\n"
        "Firefox open while it saves the session (30 s), closes it and prints\n"
        "{\"logged_in\": true, \"browser_data\": ...}. It never reads a queue, bids or sends\n"
        "messages. It refuses to start, touching nothing, while a Firefox (such as the\n"
        "running worker's) holds the profile. It reads the worker's environment and .env.\n"
        "\n"
        "Without --remote the window opens on your own display (DISPLAY). With --remote, for\n"
        "a server without a desktop, it starts a virtual screen of its own, a VNC server on\n"
        "127.0.0.1 with a fresh random password and the noVNC web client on 127.0.0.1\n"
        "(Debian packages xvfb, x11vnc, novnc, websockify), and prints the ssh line and the\n"
        "address to open in your own browser; all of them end when the command ends.\n"
        "\n"
        "Exit status: 0 once the log-in is saved; 3 when nobody logged in before the time-out\n"
        "(the worker's own, 5 minutes); 1 when the profile is in use, there is no display, or\n"
        "the browser or the remote screen cannot start; 2 on a usage error; 130 (143, 129)\n"
        "when Ctrl-C (SIGTERM, SIGHUP) stopped it, after the browser was closed.\n",
        run_login,
    };
    return command;
}

}  // namespace ostrelle::tool
