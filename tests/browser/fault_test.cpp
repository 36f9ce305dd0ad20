// Firefox missing, failing to start, or dying under an operation: clear errors, no
// operation left hanging, and no process of Firefox left running afterwards.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "browser/driver.hpp"
#include "standins/marketplace/marketplace_standin.hpp"
#include "tests/browser/loop_runner.hpp"
#include "tests/browser/process_probe.hpp"

namespace ostrelle::browser {
namespace {

namespace fs = std::filesystem;
using testing::LoopRunner;
using testing::running_in_group;
using testing::still_running_in_group;
using namespace std::chrono_literals;

// Points the driver at another Firefox executable for the life of the object.
class FirefoxBinOverride {
public:
    explicit FirefoxBinOverride(const fs::path& executable) {
        // The old value is copied into a string because setenv may invalidate the pointer that
        // getenv returned.
        if (const char* old = std::getenv("FIREFOX_BIN")) saved_ = old;
        ::setenv("FIREFOX_BIN", executable.c_str(), 1);
    }
    ~FirefoxBinOverride() {
        // A variable that was absent before is removed again, not left behind as an empty string.
        if (saved_) ::setenv("FIREFOX_BIN", saved_->c_str(), 1);
        else ::unsetenv("FIREFOX_BIN");
    }

private:
    // Empty when the variable was not set, which differs from set to an empty string.
    std::optional<std::string> saved_;
};

// Gives each test its own marketplace site and scratch folder. The tests are plain blocking code:
// runner_ drives each driver coroutine to its end and passes its exception on to the test's catch
// blocks.
class FaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        standins::MarketplaceOptions options;
        options.require_login = false;
        site_.emplace(options);
        site_->start();
        // The pid keeps test processes that run side by side apart; the removal below clears what
        // an earlier process with the same pid may have left.
        root_ = fs::temp_directory_path() / fmt::format("ostrelle-fault-{}", ::getpid());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    std::unique_ptr<Browser> launch(Driver& driver, const fs::path& profile, DriverTimings timings = {}) {
        LaunchOptions options;
        options.profile_dir = profile;
        options.timings = timings;
        return runner_.run(driver.launch_persistent_context(options));
    }

    // A stand-in for Firefox: a shell script that logs the pids it starts to a file.
    fs::path write_script(const std::string& body) {
        // The path is the same on each call, so a later script replaces the earlier one.
        const auto path = root_ / "fake-firefox";
        // The temporary stream closes at the end of this statement. A script still open for
        // writing could not be executed.
        std::ofstream(path) << "#!/bin/sh\n" << body;
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    std::vector<pid_t> logged_pids() const {
        std::vector<pid_t> out;
        std::ifstream in(root_ / "pids");
        // Reading stops at the first failed extraction, so a missing file gives an empty list.
        // Callers check for that, because an empty list would also pass a check that nothing still
        // runs.
        for (pid_t pid; in >> pid;) out.push_back(pid);
        return out;
    }

    LoopRunner runner_;
    std::optional<standins::MarketplaceStandin> site_;
    fs::path root_;
};

TEST_F(FaultTest, MissingFirefoxFailsTheStartNamingThePath) {
    const auto missing = root_ / "no-such-firefox";
    FirefoxBinOverride bin(missing);
    try {
        // The path is checked at driver start, before any launch is asked for.
        runner_.run(Driver::start());
        ADD_FAILURE() << "the driver started without a Firefox";
    } catch (const DriverError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(missing.string()), std::string::npos) << what;
        EXPECT_NE(what.find("FIREFOX_BIN"), std::string::npos) << what;
    }
}

// One way for a launch to go wrong, played by a shell script in place of Firefox.
struct FailingLaunch {
    const char* name;
    // Script body; {pids} is the file for the pids it starts, {port} the stand-in's port.
    const char* script;
    // Short only where the time-out itself is under test; the other cases get 20 s so that their
    // own failure comes first.
    std::chrono::milliseconds launch_timeout;
    // Pieces of text that must all appear in the error, among them what the script wrote to stderr
    // where the case expects it.
    std::vector<std::string> error_holds;
    // False where the script did announce a port and the link failed afterwards; the message then
    // need not name the executable.
    bool names_executable = true;
};

TEST_F(FaultTest, FailedLaunchIsAClearErrorAndLeavesNothingRunning) {
    const std::vector<FailingLaunch> cases = {
        {"exits at once with an error",
         "echo $$ >> {pids}\n"
         "echo 'XPCOMGlueLoad error: libxul.so: cannot open shared object file' >&2\n"
         "exit 3\n",
         20s,
         {"ended (exit status 3) before opening its WebDriver BiDi port", "libxul.so: cannot open shared object file"}},
        // The child keeps the output pipe open: the exit must still be noticed at once.
        {"exits, leaving a child behind",
         "echo $$ >> {pids}\n"
         "sleep 300 & echo $! >> {pids}\n"
         "echo 'Error: no DISPLAY environment variable specified' >&2\n"
         "exit 1\n",
         20s,
         {"ended (exit status 1)", "no DISPLAY environment variable"}},
        {"never opens its port",
         "echo $$ >> {pids}\n"
         "sleep 300 & echo $! >> {pids}\n"
         "echo 'starting up' >&2\n"
         "wait\n",
         500ms,
         {"did not open its WebDriver BiDi port within 500 ms", "starting up"}},
        // Fails half way: Firefox runs, but the link cannot be opened.
        {"names a port without a BiDi server",
         "echo $$ >> {pids}\n"
         "sleep 300 & echo $! >> {pids}\n"
         "echo 'WebDriver BiDi listening on ws://127.0.0.1:{port}' >&2\n"
         "wait\n",
         20s,
         {"Cannot open the WebDriver BiDi link to Firefox"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The scripts append to this file, so pids of the case before would otherwise be read as
        // this one's and hide a script that never ran.
        fs::remove(root_ / "pids");
        // The script text is only known at run time, hence fmt::runtime. Braces in a script are
        // read as placeholders, so a literal shell brace would have to be doubled; a case that
        // does not use {port} is fine, as fmt ignores spare arguments.
        const auto script = write_script(fmt::format(fmt::runtime(c.script), fmt::arg("pids", (root_ / "pids").string()),
                                                     fmt::arg("port", site_->port())));
        // Set before the driver starts, since the start already looks for the executable. Its
        // scope is one round of the loop.
        FirefoxBinOverride bin(script);
        auto driver = runner_.run(Driver::start());
        DriverTimings timings;
        timings.launch_timeout = c.launch_timeout;
        try {
            // All cases share one profile folder, so a lock left by one failed launch would show
            // up as an "in use" error in the next.
            launch(*driver, root_ / "profile", timings);
            ADD_FAILURE() << "the launch succeeded";
        } catch (const DriverError& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.find("in use"), std::string::npos) << "the failed launch left the profile locked: " << what;
            if (c.names_executable) {
                EXPECT_NE(what.find(script.string()), std::string::npos) << what;
            }
            for (const auto& text : c.error_holds) EXPECT_NE(what.find(text), std::string::npos) << what;
        }
        const auto pids = logged_pids();
        EXPECT_FALSE(pids.empty()) << "the script did not run";
        // Where the script leaves a child, the list holds both the shell and its sleep 300, so
        // ending only the direct child would fail here. Comparing with an empty vector makes the
        // failure print the pids that survived.
        EXPECT_EQ(testing::still_running(pids), std::vector<pid_t>{}) << "processes of the failed launch still run";
        runner_.run(driver->stop());
    }
}

// Another program on the host takes Firefox's one session before us
// (tests/support/session_thief.py).
TEST_F(FaultTest, ASessionTakenBeforeOursFailsTheLaunchAndEndsFirefox) {
    // Read before the override below; afterwards the lookup would give the script itself.
    const auto firefox = Driver::firefox_executable();
    // exec keeps the shell's pid, so the logged $$ is also the pid of the Python process. "$@"
    // hands on the arguments of the launch.
    const auto script = write_script(fmt::format("echo $$ >> {}\nexec /usr/bin/python3 {} {} \"$@\"\n",
                                                 (root_ / "pids").string(), SESSION_THIEF, firefox.string()));
    FirefoxBinOverride bin(script);
    auto driver = runner_.run(Driver::start());
    const auto profile = root_ / "profile";
    try {
        launch(*driver, profile);
        ADD_FAILURE() << "the launch went on after another program took the session";
    } catch (const SessionTakenError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("Another program took the control session of Firefox"), std::string::npos) << what;
        EXPECT_NE(what.find("cookies"), std::string::npos) << what;
    }
    const auto pids = logged_pids();
    ASSERT_FALSE(pids.empty()) << "the thief did not run";
    EXPECT_EQ(testing::still_running(pids), std::vector<pid_t>{}) << "the thief's Firefox still runs";
    // The file holds only the pid of the script, so a Firefox with a pid of its own has to be
    // found by its profile.
    EXPECT_EQ(testing::still_running([&] { return testing::running_on_profile(profile); }), std::vector<pid_t>{})
        << "a Firefox on the profile still runs";
    runner_.run(driver->stop());
}

// A machine too busy to paint: Firefox's frames come further apart than the pause
// between a click's looks at its element, and a box that stayed put between two looks
// with no frame between them says nothing about an animation.
TEST_F(FaultTest, ClickOnAnAnimatedElementWaitsForFramesThatComeSlowly) {
    const auto profile = root_ / "slow-frames";
    fs::create_directories(profile);
    // Written before the launch because Firefox reads its preferences as it starts. Six frames a
    // second puts about 167 ms between frames.
    std::ofstream(profile / "prefs.js") << "user_pref(\"layout.frame_rate\", 6);\n";
    // The button slides 600 px in 1500 ms, about 67 px for each slow frame. Its click handler
    // writes into the button whether the slide had ended, which gives the test its verdict.
    site_->server().route("GET", "/sliding", [](const standins::Request&) {
        return standins::Response::html(R"(<style>@keyframes slide { from { left: 0 } to { left: 600px } }
            #b { position: absolute; top: 40px; left: 0; width: 120px; animation: slide 1500ms linear forwards }</style>
            <button id="b">press</button>
            <script>let moving = true; const b = document.getElementById('b');
            b.addEventListener('animationend', () => { moving = false; });
            b.addEventListener('click', () => { b.textContent = moving ? 'clicked while moving' : 'clicked at rest'; });</script>)");
    });
    auto driver = runner_.run(Driver::start());
    auto context = launch(*driver, profile);
    auto page = context->pages().front();
    runner_.run(page->go_to(site_->base_url() + "/sliding", 10s));
    const auto button = runner_.run(page->wait_for_selector("#b", 5s));
    // Leaves the slide well under way, with more than a second still to go if it started just
    // before this pause.
    runner_.run(sleep_for(300ms));
    runner_.run(button.click());
    // "press" would mean that the click missed the button, and "clicked while moving" that it came
    // too early.
    EXPECT_EQ(runner_.run(button.inner_text()), "clicked at rest");
    runner_.run(context->close());
    runner_.run(driver->stop());
}

struct PendingOperation {
    const char* name;
    const char* start_path;  // the page the operation starts on
    // Arguments are taken by value so that they live in the coroutine's own frame. The lambdas
    // given here capture nothing, since captures would live in the lambda object instead and could
    // be gone after a suspension.
    std::function<task<void>(std::shared_ptr<Page>, std::string base)> operation;
    // A request that shows the operation is under way; none: a short pause instead.
    const char* pending_request;
};

// Runs beside the operation on the same loop and kills only the main process, as a positive pid
// names no group. The polling has no limit of its own, so request_path must be one that the page
// or the operation asks for.
task<void> kill_when_pending(standins::HttpServer& server, const char* request_path, pid_t pid) {
    if (!request_path) {
        co_await sleep_for(200ms);
    } else {
        for (;;) {
            const auto requests = server.requests();
            const bool seen = std::any_of(requests.begin(), requests.end(),
                                          [&](const standins::Request& r) { return r.path == request_path; });
            if (seen) break;
            // Suspending hands the loop back to the operation; a blocking sleep would keep the
            // awaited request from being sent.
            co_await sleep_for(20ms);
        }
    }
    ::kill(pid, SIGKILL);
}

// Takes the operation by value, so its function stays alive in this frame while its coroutine is
// suspended. The server is held by reference and must outlast both coroutines.
task<void> run_while_killed(PendingOperation operation, std::shared_ptr<Page> page, std::string base,
                            standins::HttpServer& server, pid_t pid) {
    auto executor = co_await asio::this_coro::executor;
    // Spawned before the operation is awaited, because that await is expected to end only through
    // the kill.
    asio::co_spawn(executor, kill_when_pending(server, operation.pending_request, pid), asio::detached);
    co_await operation.operation(std::move(page), std::move(base));
}

TEST_F(FaultTest, FirefoxDyingFailsThePendingOperationAndCloseStillReturns) {
    const std::vector<PendingOperation> cases = {
        {"selector wait", "/projects/7",
         [](std::shared_ptr<Page> page, std::string) -> task<void> {
             co_await page->wait_for_selector("#never", 60s);
         },
         nullptr},
        {"navigation", "/projects/7",
         [](std::shared_ptr<Page> page, std::string base) -> task<void> {
             co_await page->go_to(base + "/__standin/hang", 60s);
         },
         "/__standin/hang"},
        {"network idle wait", "/projects/7?variant=busy_network",
         [](std::shared_ptr<Page> page, std::string) -> task<void> {
             co_await page->wait_for_load_state("networkidle", 60s);
         },
         "/__standin/hang"},
    };
    // The quiet period outlasts every case, so the network idle wait is still pending
    // at the kill however late a busy Firefox reports the page's request.
    DriverTimings timings;
    timings.network_idle_quiet = 20s;
    auto driver = runner_.run(Driver::start());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two cases watch for the same path, so a request left from the navigation case would
        // trigger the kill too early in the network idle case. This comes before the page is
        // opened because the busy page sends the watched request itself.
        site_->server().clear_requests();
        // The profile is reused after each kill, so a lock left by the dead browser would stop the
        // next launch.
        auto context = launch(*driver, root_ / "doomed", timings);
        auto page = context->pages().front();
        runner_.run(page->go_to(site_->base_url() + c.start_path, 10s));
        // Taken while the browser lives; after the kill it serves as the group id for finding
        // leftover processes.
        const pid_t pid = context->browser_pid();
        const auto started = std::chrono::steady_clock::now();
        try {
            runner_.run(run_while_killed(c, page, site_->base_url(), site_->server(), pid));
            ADD_FAILURE() << "the operation outlived Firefox";
        } catch (const TimeoutError& e) {
            // A time-out has its own handler ahead of the general one, so it cannot pass for the
            // expected driver error.
            ADD_FAILURE() << "the operation ran into its time-out instead of failing: " << e.what();
        } catch (const DriverError& e) {
            EXPECT_NE(std::string(e.what()).find("exited"), std::string::npos) << e.what();
        }
        // The operation's time-out is a minute; a failure that came from it was no answer to the death.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the operation waited for its time-out";
        // Calls made after the death must fail too, not only the one that was pending.
        EXPECT_THROW(runner_.run(page->url()), DriverError);
        EXPECT_THROW(runner_.run(context->new_page()), DriverError);
        // Closing a browser that is already dead must return normally; an exception from here
        // would fail the test.
        runner_.run(context->close());
        EXPECT_EQ(still_running_in_group(pid), std::vector<pid_t>{}) << "processes of the dead Firefox still run";
    }
    runner_.run(driver->stop());
}

TEST_F(FaultTest, EveryWayOfEndingLeavesNoFirefoxProcess) {
    // The endings take the pointer by reference so that one of them can destroy the browser object
    // itself.
    const std::vector<std::pair<const char*, std::function<void(std::unique_ptr<Browser>&)>>> endings = {
        {"close", [&](std::unique_ptr<Browser>& context) { runner_.run(context->close()); }},
        {"context dropped without close", [](std::unique_ptr<Browser>& context) { context.reset(); }},
        {"close after the context was dropped by Firefox",
         [&](std::unique_ptr<Browser>& context) {
             ::kill(context->browser_pid(), SIGTERM);
             // No wait after the signal: close may meet a Firefox that is still shutting down and
             // has to cope with that.
             runner_.run(context->close());
         }},
    };
    auto driver = runner_.run(Driver::start());
    for (const auto& [name, end] : endings) {
        SCOPED_TRACE(name);
        auto context = launch(*driver, root_ / "ending");
        runner_.run(context->pages().front()->go_to(site_->base_url() + "/projects/7", 10s));
        const pid_t pid = context->browser_pid();
        // More than one process means the main one and at least one helper. Without helpers, the
        // check after the ending could not show that they are cleaned up.
        ASSERT_GT(running_in_group(pid).size(), 1u) << "Firefox runs without its helper processes";
        end(context);
        // After the two endings that call close, the browser object still exists here, so the
        // processes must be gone through close itself and not through the destructor.
        EXPECT_EQ(still_running_in_group(pid), std::vector<pid_t>{}) << "processes of Firefox still run";
    }
    runner_.run(driver->stop());
}

}  // namespace
}  // namespace ostrelle::browser
