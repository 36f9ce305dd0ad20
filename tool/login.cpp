// bid_worker_tool login [--remote]: the one way to log the worker's account in.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "bid_worker/freelancer_browser/operations.hpp"
#include "bid_worker/login_gate.hpp"
#include "runtime/json_encode.hpp"
#include "runtime/log.hpp"
#include "tool/remote_screen.hpp"
#include "tool/subcommands.hpp"
#include "tool/worker_browser.hpp"

namespace ostrelle::tool {

namespace {

// Lets a person log the worker's account in through a visible browser window and reports the
// result as JSON. run_login picks how the display is prepared and passes that function, with
// gate_then_save as the work, to run_with_worker_browser. gate_then_save waits for the log-in,
// then pauses for the session to be saved, and prints the result itself; print_result also serves
// as the printer for failures elsewhere in the run. An empty error text stands for success
// throughout.
void print_result(const std::string& error) {
    boost::json::object result{{"logged_in", error.empty()}};
    if (!error.empty()) result["error"] = error;
    fmt::print("{}\n", ostrelle::json::encode_ascii(result));
    std::fflush(stdout);
}

// The worker's own gate (its log-in test and its time-out) on the worker's browser,
// then the pause in which Firefox writes the session to the profile.
task<std::string> gate_then_save(WorkerBrowser& worker) {
    const auto browser = bid_worker::operations_on(worker.browser);
    // A reference into the worker, which therefore has to outlive this coroutine.
    const auto& timings = worker.timings;
    const bool logged_in = co_await bid_worker::run_login_gate(
        *browser, worker.config.FREELANCER_BASE, timings,
        "Opening the marketplace's log-in page \u2014 log in via the browser window...");
    if (!logged_in) {
        // The longest wait is the interval times the number of tries; an interval of 5 s with 60
        // tries would be reported as 300s.
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(timings.login_gate_interval) *
                            timings.login_gate_tries;
        const auto error = fmt::format("no log-in within {}s; run bid_worker_tool login again", waited.count());
        print_result(error);
        fmt::print(stderr, "bid_worker_tool login: {}\n", error);
        // Returning the text, not just printing it, is what tells the caller that the work failed.
        co_return error;
    }
    auto& logger = log::get_logger("bidder");
    logger.info("Login detected! Waiting {}s to save session cookies...",
                std::chrono::duration_cast<std::chrono::seconds>(timings.session_save_wait).count());
    // The browser has to stay open during this pause, since Firefox is still writing the session
    // to the profile. Success is printed only afterwards, so a script that sees logged_in true
    // does not act too early.
    co_await sleep_for(timings.session_save_wait);
    logger.info("Session saved.");
    print_result("");
    co_return std::string();
}

// The screen for a server without a desktop; the browser's window goes to it.
std::shared_ptr<void> remote_display() {
    // Started first because the display name and authority file come from it. Both variables are
    // set in this process's environment so that a browser started later inherits them.
    std::shared_ptr<RemoteScreen> screen = RemoteScreen::start();
    ::setenv("DISPLAY", screen->display().c_str(), 1);
    ::setenv("XAUTHORITY", screen->xauthority().c_str(), 1);
    // Empties standard output before the instructions appear, then standard error, so a person can
    // read them while the command waits for the log-in.
    std::fflush(stdout);
    fmt::print(stderr, "{}", screen->instructions());
    std::fflush(stderr);
    // The caller's pointer now owns the screen. Although its type is void, shared_ptr remembers
    // how to destroy a RemoteScreen, so the screen lasts until the last copy is released.
    return screen;
}

// The person's own display: there must be one.
std::shared_ptr<void> local_display() {
    // Either variable is enough, one for X11 and one for Wayland. Throwing here gives a clear hint
    // instead of a browser failing to open its window.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        throw std::runtime_error(
            "there is no display for its window here; use 'bid_worker_tool login --remote' on a server "
            "without a desktop");
    }
    // There is nothing to keep alive, as the display belongs to the person's own session.
    return nullptr;
}

int run_login(Arguments args) {
    const auto& command = login_command();
    // True only for exactly one argument; "--remote" given twice falls through to the usage error.
    const bool remote = args.size() == 1 && args[0] == "--remote";
    if (!args.empty() && !remote) return usage_error(command, "takes no arguments but --remote");
    // The display function is passed on and not called here, so a usage error starts no screen.
    // Unlike the analyze command, this one asks for a window, because a person has to type into
    // it.
    return run_with_worker_browser(BrowserCommand{
        .name = command.name,
        .work = gate_then_save,
        .print_failure = print_result,
        .window = true,
        .prepare_display = remote ? remote_display : local_display,
    });
}

}  // namespace

// The descriptor is built once, and run_login reads its name and usage errors from the same
// object.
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
        "{\"logged_in\": true}. It never reads a queue, bids or sends messages. It refuses\n"
        "to start, touching nothing, while a Firefox (such as the running worker's) holds\n"
        "the profile. It reads the worker's environment and .env.\n"
        "\n"
        "Without --remote the window opens on your own display (DISPLAY). With --remote, for\n"
        "a server without a desktop, it starts a virtual screen of its own, a VNC server on\n"
        "127.0.0.1 with a fresh random password and the noVNC web client on 127.0.0.1\n"
        "(Debian packages xvfb, x11vnc, novnc, websockify), and prints on standard error the\n"
        "ssh line and the address to open in your own browser; all of them end when the\n"
        "command ends.\n"
        "\n"
        "Exit status: 0 once the log-in is saved; 1 when nobody logged in before the\n"
        "worker's own time-out (5 minutes: {\"logged_in\": false, \"error\": ...}); 2 on a\n"
        "usage error; 3 when the browser, its display or the remote screen cannot start;\n"
        "4 when the profile is in use; 130 (143, 129) when Ctrl-C (SIGTERM, SIGHUP)\n"
        "stopped it, after the browser was closed.\n",
        run_login,
    };
    return command;
}

}  // namespace ostrelle::tool
