#include <csignal>

#include <gtest/gtest.h>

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
        timings.login_gate_tries = 4;
        timings.session_save_wait = 1ms;
        timings.heartbeat_interval = 5ms;
        channel.emplace(loop, "bidder", "bidder-test", endpoint.url(), "key");
        worker.emplace(config, timings, *channel,
                       [this] { return std::make_unique<testing::BorrowedBrowser>(browser); });
        worker->arm(loop);
        worker->use_keys(WorkerKeys{.AGENT_API_KEY = "hb-key", .PROJECTS_API_URL = server.base_url()});
    }

    // Runs the main task to its end, as the process does, then releases the loop.
    void run_main() {
        std::exception_ptr failure;
        try {
            run_task(loop, worker->main());
        } catch (...) {
            failure = std::current_exception();
        }
        worker->release();
        loop.restart();
        loop.run();
        if (failure) std::rethrow_exception(failure);
    }

    // Clears the flag through the real signal path once `ready` holds.
    void signal_when(std::function<bool()> ready, int signal_number = SIGTERM) {
        spawn(loop.get_executor(), [](std::function<bool()> ready, int signal_number) -> task<void> {
            while (!ready()) co_await sleep_for(2ms);
            std::raise(signal_number);
        }(std::move(ready), signal_number));
    }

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
    browser.during_start = [] { std::raise(SIGTERM); };
    run_main();
    EXPECT_EQ(worker_lines(), (std::vector<std::string>{
                                  "INFO Shutdown signal received",
                                  "INFO Worker started. Polling every 3s...",
                                  "INFO Worker stopped.",
                              }));
    EXPECT_EQ(browser.calls, (std::vector<std::string>{"start", "check_login", "dismiss_popups", "stop"}));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(WorkerTest, PollsAndSendsHeartbeatsUntilSignalled) {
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
    browser.urls = {"https://www.freelancer.com/login", "https://accounts.example.org/oauth",
                   "https://www.FREELANCER.com/dashboard"};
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
    EXPECT_EQ(std::count(browser.calls.begin(), browser.calls.end(), "current_url"), 3);
    EXPECT_EQ(browser.calls[2], "go_to https://www.freelancer.com/login");
}

TEST_F(WorkerTest, LoginTimeoutEndsInOrder) {
    browser.login_checks = {false};
    browser.urls = {"https://www.freelancer.com/login"};
    run_main();
    EXPECT_EQ(worker_lines(), (std::vector<std::string>{
                                  "INFO Not logged in. Opening login page \u2014 log in via the browser window...",
                                  "ERROR Login timeout. Exiting.",
                                  "INFO Worker stopped.",
                              }));
    EXPECT_EQ(std::count(browser.calls.begin(), browser.calls.end(), "current_url"), timings.login_gate_tries);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(WorkerTest, StartUpErrorsRunTheShutdownAndGoOn) {
    for (const bool fail_start : {true, false}) {
        SCOPED_TRACE(fail_start ? "browser start" : "login page");
        logs.clear();
        browser.fail_start = fail_start;
        browser.fail_go_to = !fail_start;
        browser.login_checks = {false};
        EXPECT_THROW(run_main(), std::runtime_error);
        EXPECT_EQ(worker_lines().back(), "INFO Worker stopped.");
        EXPECT_EQ(browser.calls.back(), "stop");
    }
}

}  // namespace
}  // namespace ostrelle::bid_worker
