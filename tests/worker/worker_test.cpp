// Worker main task tests: start-up, login gate, heartbeat, stop.
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "bid_worker/browser_gone.hpp"
#include "bid_worker/worker.hpp"
#include "standins/agent_endpoint/agent_endpoint.hpp"
#include "standins/project_server/project_server_standin.hpp"
#include "tests/worker/fixture_defaults.hpp"
#include "tests/worker/log_capture.hpp"
#include "tests/worker/run_task.hpp"
#include "tests/worker/scripted_browser.hpp"

namespace ostrelle::bid_worker {
namespace {

using standins::Endpoint;
using testing::run_task;
using namespace std::chrono_literals;

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.start();
        endpoint.start();
        config = testing::config_for(server);
        timings = testing::short_timings();
        // The gate reads the address at most this many times, which the time-out test counts
        // exactly.
        timings.login_gate_tries = 4;
        // The log line still speaks of 30s; only the wait itself is shortened.
        timings.session_save_wait = 1ms;
        timings.heartbeat_interval = 5ms;
        channel.emplace(loop, "bidder", "bidder-test", endpoint.url(), "key");
        make_worker();
    }

    // A fresh worker on the fixture's configuration and timings.
    void make_worker() {
        worker.reset();
        // The factory hands out a wrapper around the fixture's browser, so a test can replace the
        // script before a run and read its calls after the worker has dropped its own browser.
        worker.emplace(config, timings, *channel,
                       [this] { return std::make_unique<testing::BorrowedBrowser>(browser); });
        worker->arm(loop);
        // The key differs from the channel's, so the heartbeat test can tell which of the two was
        // sent.
        worker->use_keys(WorkerKeys{.AGENT_API_KEY = "hb-key", .PROJECTS_API_URL = server.base_url()});
    }

    // Runs the main task to its end, as the process does, then releases the loop.
    void run_main() {
        // The failure is held back until the loop has been drained, so a run that throws is
        // cleaned up just like one that ends normally.
        std::exception_ptr failure;
        try {
            run_task(loop, worker->main());
        } catch (...) {
            failure = std::current_exception();
        }
        worker->release();
        // run_task stopped the loop when the main task ended, and a stopped loop would return from
        // run at once without handling what is left.
        loop.restart();
        // Returns only when no work remains, so helper tasks spawned by a test must come to an end
        // by themselves.
        loop.run();
        if (failure) std::rethrow_exception(failure);
    }

    // Clears the flag through the real signal path once `ready` holds.
    void signal_when(std::function<bool()> ready, int signal_number = SIGTERM) {
        // The lambda captures nothing and takes its state as parameters: these are copied into the
        // coroutine, whereas captures would vanish with the lambda object at the end of this
        // statement.
        spawn(loop.get_executor(), [](std::function<bool()> ready, int signal_number) -> task<void> {
            while (!ready()) co_await sleep_for(2ms);
            // By default the signal would end the test process, so the worker's own handling has
            // to be in place before this runs.
            std::raise(signal_number);
        }(std::move(ready), signal_number));
    }

    // Leaves out the lines that mention the WS client, so that the tests can compare the remaining
    // lines as an exact list.
    std::vector<std::string> worker_lines() const {
        std::vector<std::string> lines;
        for (const auto& line : logs.lines())
            if (line.find("WS client") == std::string::npos) lines.push_back(line);
        return lines;
    }

    asio::io_context loop;
    standins::ProjectServerStandin server;
    standins::AgentEndpoint endpoint;
    WorkerConfig config;
    WorkerTimings timings;
    testing::ScriptedBrowser browser;
    testing::LogCapture logs;
    std::optional<shared::AgentWSClient> channel;
    std::optional<Worker> worker;
};

TEST_F(WorkerTest, SignalDuringStartUpShutsDownAfterStartingWithoutAnyCycle) {
    // The scripted start yields for 10ms after this hook, which gives the loop time to handle the
    // signal while start-up is still under way.
    browser.during_start = [] { std::raise(SIGTERM); };
    run_main();
    EXPECT_EQ(worker_lines(), (std::vector<std::string>{
                                  "INFO Shutdown signal received",
                                  "INFO Worker started. Polling every 3s...",
                                  "INFO Worker stopped.",
                              }));
    // With no scripted log-in checks the browser reports a valid session, so the login page is not
    // opened. Start-up still runs to its end before the stop.
    EXPECT_EQ(browser.calls, (std::vector<std::string>{"start", "check_login", "dismiss_popups", "stop"}));
    // Covers heartbeats as well as queue fetches: neither may go out once the flag is cleared.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(WorkerTest, PollsAndSendsHeartbeatsUntilSignalled) {
    // Three heartbeats show that they repeat, which a single one at start-up would not. SIGINT is
    // used here because the other tests stop with SIGTERM.
    signal_when([this] { return server.requests_to(Endpoint::heartbeat).size() >= 3; }, SIGINT);
    run_main();
    const auto heartbeats = server.requests_to(Endpoint::heartbeat);
    ASSERT_GE(heartbeats.size(), 3u);
    EXPECT_EQ(heartbeats[0].header("X-Agent-Key"), "hb-key");
    EXPECT_GE(server.requests_to(Endpoint::pending_bids).size(), 1u);
    EXPECT_EQ(worker_lines().back(), "INFO Worker stopped.");
    EXPECT_FALSE(worker->stop_flag().running);
}

TEST_F(WorkerTest, StartUpLoginGateWaitsForTheAddressToLeaveTheLoginPage) {
    browser.login_checks = {false};
    // The second address has left the login page but is on another host, so the gate must go on
    // waiting. The third is accepted although its host is partly in capitals.
    browser.urls = {"https://www.freelancer.com/login", "https://accounts.example.org/oauth",
                   "https://www.FREELANCER.com/dashboard"};
    // The signal comes before the gate, yet the expected lines show the gate running to its end
    // and the session being saved before the worker stops.
    browser.during_start = [] { std::raise(SIGTERM); };
    run_main();
    EXPECT_EQ(worker_lines(), (std::vector<std::string>{
                                  "INFO Shutdown signal received",
                                  "INFO Not logged in. Opening login page \u2014 log in via the browser window...",
                                  "INFO Login detected! Waiting 30s to save session cookies...",
                                  "INFO Session saved.",
                                  "INFO Worker started. Polling every 3s...",
                                  "INFO Worker stopped.",
                              }));
    // Two addresses refused and the third accepted, within the four tries allowed.
    EXPECT_EQ(std::count(browser.calls.begin(), browser.calls.end(), "current_url"), 3);
    EXPECT_EQ(browser.calls[2], "go_to https://www.freelancer.com/login");    EXPECT_FALSE(worker->login_timed_out());
}

TEST_F(WorkerTest, LoginTimeoutEndsInOrder) {
    browser.login_checks = {false};
    // A single address repeats on each read, so the gate never sees the login page left and uses
    // up its tries.
    browser.urls = {"https://www.freelancer.com/login"};
    run_main();
    EXPECT_EQ(worker_lines(), (std::vector<std::string>{
                                  "INFO Not logged in. Opening login page \u2014 log in via the browser window...",
                                  "ERROR Login timeout. Exiting.",
                                  "INFO Worker stopped.",
                              }));
    EXPECT_EQ(std::count(browser.calls.begin(), browser.calls.end(), "current_url"), timings.login_gate_tries);
    EXPECT_TRUE(server.requests().empty());
    // A time-out ends the main task without an exception, so this flag is what sets it apart from
    // an ordinary stop.
    EXPECT_TRUE(worker->login_timed_out());
}

TEST_F(WorkerTest, StartUpErrorsRunTheShutdownAndGoOn) {
    // The first round fails in the browser's start; the second gets past it and fails when the
    // gate opens the login page.
    for (const bool fail_start : {true, false}) {
        SCOPED_TRACE(fail_start ? "browser start" : "login page");
        logs.clear();
        browser.fail_start = fail_start;
        browser.fail_go_to = !fail_start;
        browser.login_checks = {false};
        EXPECT_THROW(run_main(), std::runtime_error);
        EXPECT_EQ(worker_lines().back(), "INFO Worker stopped.");
        // Stop is called even when the start failed. The calls pile up over both rounds, so only
        // the last one is compared.
        EXPECT_EQ(browser.calls.back(), "stop");
    }
}

// The state file that a readiness probe reads, as the worker goes: read at its start,
// in the login gate at start-up and after the session expired, during a bid, and after
// the end.
TEST_F(WorkerTest, StateFileFollowsTheWorker) {
    // The process id keeps test processes that run at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("ostrelle-state-{}", ::getpid());
    std::filesystem::create_directories(dir);
    config.STATE_DIR = dir;
    const std::vector<std::string> gate_logs_in{"https://www.freelancer.com/login", "https://www.freelancer.com/dashboard"};
    // The last address repeats, so this script stays on the login page until the tries run out.
    const std::vector<std::string> gate_times_out{"https://www.freelancer.com/login"};
    struct Case {
        const char* name;
        bool session_valid;
        // Bids that fail in a row before the one the stop signal comes in; as many as
        // make the cycle re-check the log-in, which then finds the session expired.
        int failed_bids;
        std::vector<std::string> urls;  // the gate's addresses
        std::vector<std::string> seen;
    };
    // A stop signal at start-up leaves no cycle, so the gate cases do not show "polling". In the
    // re-login cases the failed bids use up RELOGIN_CHECK_AFTER, the gate opens, and only a
    // successful log-in brings "polling" back for the final bid.
    const Case cases[] = {
        {"logged in", true, 0, {}, {"starting", "polling", "stopped"}},
        {"logs in at the gate", false, 0, gate_logs_in, {"starting", "waiting for log-in", "stopped"}},
        {"gate times out", false, 0, gate_times_out, {"starting", "waiting for log-in", "stopped: log-in timed out"}},
        {"logs in again", true, RELOGIN_CHECK_AFTER, gate_logs_in,
         {"starting", "polling", "waiting for log-in", "polling", "stopped"}},
        {"re-login times out", true, RELOGIN_CHECK_AFTER, gate_times_out,
         {"starting", "polling", "waiting for log-in", "stopped: log-in timed out"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        browser = testing::ScriptedBrowser();
        // The first check is the one at start-up, the second the re-check after the failed bids,
        // which finds the session expired.
        browser.login_checks = {c.session_valid, false};
        // The first case has no addresses at all; it must not reach the gate, since the scripted
        // browser takes the front of this list unchecked.
        browser.urls = {c.urls.begin(), c.urls.end()};
        for (int i = 0; i < c.failed_bids; ++i) browser.bid_results.push_back(testing::failed_bid("Session expired"));
        std::vector<std::string> seen;
        // Notes the state only when it differs from the last one seen, so the number of address
        // reads or bids does not change the expected list.
        const auto look = [&] {
            const auto state = read_state_file(dir).value_or("(none)");
            if (seen.empty() || seen.back() != state) seen.push_back(state);
        };
        browser.during_start = look;
        browser.during_url_read = look;
        browser.during_operation = [&] {
            look();
            // The browser records a bid before it runs this hook, so the count includes the
            // current one: with no failures the first bid raises the signal, with n failures bid n
            // + 1 does.
            if (std::ssize(browser.bids) > c.failed_bids) std::raise(SIGTERM);
        };
        // Without a session the signal is raised at start-up instead, so a log-in at the gate is
        // followed directly by the shutdown.
        if (!c.session_valid) browser.during_start = [&] {
            look();
            std::raise(SIGTERM);
        };
        json::array queue;
        // One bid more than are to fail; the extra one finds no scripted result left, succeeds,
        // and carries the stop signal.
        for (int i = 0; i <= c.failed_bids; ++i) {
            queue.push_back(json::object{{"id", fmt::format("b{}", i)}, {"freelancer_project_id", 7 + i},
                                         {"title", "Job"}, {"bid_amount", 10}});
        }
        server.set_pending_bids(queue);
        make_worker();
        run_main();
        // The hooks no longer run after the shutdown, so the final state is read here.
        look();
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(worker->login_timed_out(), c.seen.back() == "stopped: log-in timed out");
    }
    // A state directory that cannot take the file: one WARNING, the worker goes on.
    logs.clear();
    browser = testing::ScriptedBrowser();
    // This directory is not created, so writing the file fails each time the state changes.
    config.STATE_DIR = dir / "missing";
    browser.during_start = [] { std::raise(SIGTERM); };
    make_worker();
    run_main();
    const auto lines = worker_lines();
    // The state changes more than once in a run, but the failure to write it is logged a single
    // time.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.starts_with("WARNING Cannot write the state file"); }),
              1);
    EXPECT_EQ(lines.back(), "INFO Worker stopped.");
    std::filesystem::remove_all(dir);
}

// The worker puts the browser's exit text in brackets into its log line, so this text and the line
// below must be changed together.
const std::string FIREFOX_KILLED = "killed by signal 9, Killed";
const std::string FIREFOX_ENDED_LINE =
    "ERROR Firefox ended unexpectedly (killed by signal 9, Killed); stopping so that a fresh worker can start";

// Firefox ends while the worker cycles: one ERROR line, no report of the record under
// way, the shutdown in order, and an error that ends the process (non-zero status).
TEST_F(WorkerTest, FirefoxEndingUnderTheCycleStopsTheWorker) {
    struct Case {
        const char* name;
        bool bid_queued;
        bool message_queued;
        bool during_operation;  // else during the poll wait
    };
    const Case cases[] = {
        {"during place_bid", true, false, true},
        {"during send_project_message", false, true, true},
        {"during the poll wait", false, false, false},
    };
    // A long interval keeps the next poll far off, so in the last case the worker has to notice
    // the end of Firefox within the wait.
    config.POLL_INTERVAL = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        // The counts at the end of the loop are per case, so the requests of the case before must
        // go.
        server.http().clear_requests();
        // Also clears the exit text, which would otherwise make the new worker take Firefox as
        // ended from the start.
        browser = testing::ScriptedBrowser();
        make_worker();
        server.set_pending_bids(c.bid_queued ? json::parse(R"([{"id": "b1", "freelancer_project_id": 7,
            "title": "Job", "bid_amount": 10}])") : json::value(json::array()));
        server.set_pending_messages(c.message_queued ? json::parse(R"([{"id": "m1", "freelancer_project_id": 8,
            "title": "Job", "message": "Hi"}])") : json::value(json::array()));
        // Looks like an ordinary failed bid. Only the exit text tells the worker that the browser
        // is gone and that it must stop instead of going on.
        browser.bid_results = {testing::failed_bid("The browser is closed")};
        browser.message_results = {testing::failed_message("The browser is closed")};
        // The hook runs inside the operation, so the exit text is already set when the failed
        // result reaches the worker.
        if (c.during_operation) browser.during_operation = [this] { browser.exited = FIREFOX_KILLED; };
        // Plays Firefox's end in the poll wait; and should the worker cycle on regardless,
        // ends the test by a signal rather than letting it hang.
        spawn(loop.get_executor(), [](testing::ScriptedBrowser& browser, const standins::ProjectServerStandin& server,
                                      bool in_wait) -> task<void> {
            for (;;) {
                // Ends this task once the browser was stopped; otherwise the last loop.run in
                // run_main would not return.
                if (!browser.calls.empty() && browser.calls.back() == "stop") co_return;
                // One fetch is the expected number, so a third shows that the worker kept on
                // cycling.
                if (server.requests_to(Endpoint::pending_bids).size() >= 3) {
                    std::raise(SIGTERM);
                    co_return;
                }
                // Both queues are empty in this case, so after the fetch of messages there is no
                // browser operation that could notice the end.
                if (in_wait && !server.requests_to(Endpoint::pending_messages).empty()) browser.exited = FIREFOX_KILLED;
                co_await sleep_for(2ms);
            }
        }(browser, server, !c.during_operation));
        EXPECT_THROW(run_main(), BrowserGone);
        const auto lines = worker_lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), FIREFOX_ENDED_LINE), 1) << ::testing::PrintToString(lines);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], FIREFOX_ENDED_LINE);
        EXPECT_EQ(lines.back(), "INFO Worker stopped.");
        EXPECT_EQ(browser.calls.back(), "stop");
        // The record under way failed with the browser and must not be reported as done.
        EXPECT_TRUE(server.requests_to(Endpoint::bid_placed).empty());
        EXPECT_TRUE(server.requests_to(Endpoint::message_sent).empty());
        // The cycle stopped at its next step: no further fetch.
        EXPECT_EQ(server.requests_to(Endpoint::pending_bids).size(), 1u);
    }
}

TEST_F(WorkerTest, LoginGateCountsAFailedAddressReadAsAFailedTest) {
    browser.login_checks = {false};
    browser.urls = {"https://www.freelancer.com/dashboard"};
    int reads = 0;
    browser.during_url_read = [&reads] {
        // The first two reads fail and the third gives the dashboard, which takes three of the
        // four tries.
        if (++reads <= 2) throw std::runtime_error("The page is closed");
    };
    browser.during_start = [] { std::raise(SIGTERM); };
    run_main();
    // Two failed reads give one WARNING line, so a gate that waits for long does not repeat it at
    // each try.
    EXPECT_EQ(worker_lines(), (std::vector<std::string>{
                                  "INFO Shutdown signal received",
                                  "INFO Not logged in. Opening login page \u2014 log in via the browser window...",
                                  "WARNING Cannot read the login page's address, still waiting: The page is closed",
                                  "INFO Login detected! Waiting 30s to save session cookies...",
                                  "INFO Session saved.",
                                  "INFO Worker started. Polling every 3s...",
                                  "INFO Worker stopped.",
                              }));
    EXPECT_EQ(reads, 3);
}

TEST_F(WorkerTest, LoginGateStopsTheWorkerWhenFirefoxHasEnded) {
    browser.login_checks = {false};
    // Unlike the closed page in the test above, the exit text is set before the read fails, and
    // that turns a failed try into the end of the worker.
    browser.during_url_read = [this] {
        browser.exited = FIREFOX_KILLED;
        throw std::runtime_error("Firefox exited unexpectedly (killed by signal 9, Killed)");
    };
    EXPECT_THROW(run_main(), BrowserGone);
    EXPECT_EQ(worker_lines(), (std::vector<std::string>{
                                  "INFO Not logged in. Opening login page \u2014 log in via the browser window...",
                                  FIREFOX_ENDED_LINE,
                                  "INFO Worker stopped.",
                              }));
    // The gate gives up at the first read instead of using its remaining tries, and the log has no
    // line about still waiting.
    EXPECT_EQ(std::count(browser.calls.begin(), browser.calls.end(), "current_url"), 1);
}

}  // namespace
}  // namespace ostrelle::bid_worker
