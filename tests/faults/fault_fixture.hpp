#pragma once
// What the fault suite's tests share: the built bid_worker run as a process against
// the stand-ins on loopback, short timings, and readings of its console, its exit and
// its Firefox.
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "standins/agent_endpoint/agent_endpoint.hpp"
#include "standins/marketplace/marketplace_standin.hpp"
#include "standins/project_server/project_server_standin.hpp"
#include "tests/browser/process_probe.hpp"
#include "tests/support/left_behind.hpp"
#include "tests/e2e/worker_process.hpp"

namespace ostrelle::faults {

using namespace std::chrono_literals;
using e2e::WorkerProcess;
using standins::Endpoint;

// Pauses and time-outs of the cycle, shortened, with further members when given (such
// as QUICK_BROWSER_TIMINGS below); the browser's own and the queue calls' (15 s) stay as
// they are. Time-outs: heartbeat 1 s, telemetry flush 1 s, loop drain 1 s. The channel's
// reconnect schedule runs at a tenth of its pace (its lines still name 5 s, 10 s, ...).
inline std::string short_timings(const std::string& more_members = "") {
    std::string timings =
        R"({"record_pause_ms": 100, "poll_tick_ms": 100, "heartbeat_interval_ms": 300, "login_gate_interval_ms": 200,
            "session_save_wait_ms": 100, "heartbeat_timeout_ms": 1000,
            "telemetry_flush_timeout_ms": 1000, "loop_drain_timeout_ms": 1000, "channel_backoff_second_ms": 100)";
    if (!more_members.empty()) timings += ", " + more_members;
    return timings + "}";
}

// For the cases whose faults are not about the pace of the browser's own operations
// (QUICK_BROWSER_TIMINGS): the start-up's pop-up sweep alone takes 12 s with the
// production waits, a bid and a message 30 s more.
using e2e::QUICK_BROWSER_TIMINGS;

inline constexpr auto STARTED_WITHIN = 120s;
inline const std::string ORDERLY_LAST_LINE = "Worker stopped.";

// The console lines' messages, without time, level and logger, from line number from
// on (a case on a shared worker reads only its own).
inline std::vector<std::string> messages_of(const WorkerProcess& worker, std::size_t from = 0) {
    std::vector<std::string> out;
    const auto lines = worker.output_lines();
    for (std::size_t i = from; i < lines.size(); ++i) out.push_back(e2e::message_of(lines[i]));
    return out;
}

inline std::size_t count_lines_starting(const WorkerProcess& worker, const std::string& start, std::size_t from = 0) {
    const auto lines = messages_of(worker, from);
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); }));
}

// The stamp of the first console line whose message starts with start.
inline std::optional<std::chrono::system_clock::time_point> time_of_first_line_starting(const WorkerProcess& worker,
                                                                                       const std::string& start) {
    for (const auto& line : worker.output_lines())
        if (e2e::message_of(line).starts_with(start)) return e2e::time_of(line);
    return std::nullopt;
}

// Waits until n console lines from line number from on start with start; false on time-out.
inline bool wait_for_lines(const WorkerProcess& worker, const std::string& start, std::size_t n,
                           std::chrono::milliseconds timeout, std::size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count_lines_starting(worker, start, from) < n) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The worker's running Firefox processes (those started on its profile).
inline std::vector<pid_t> firefox_of(const WorkerProcess& worker) {
    return browser::testing::running_on_profile(worker.directory() / "browser_data");
}

// Waits for the exit; the status, after checking that the worker closed its Firefox
// before it ended and that nothing of it runs on.
inline int exit_status(WorkerProcess& worker, std::chrono::milliseconds within = 60s) {
    const auto status = worker.wait_for_exit(within);
    EXPECT_TRUE(status) << "the worker did not end\n" << worker.output() << worker.errors();
    int adopting = 0;
    EXPECT_TRUE(::prctl(PR_GET_CHILD_SUBREAPER, &adopting) == 0 && adopting)
        << "call testing::adopt_what_children_leave() before the worker can end";
    if (status) {
        const auto left = testing::leaders_left_behind();
        EXPECT_TRUE(left.empty()) << "the worker ended before its Firefox: " << ::testing::PrintToString(left) << "\n"
                                  << worker.output();
    }
    EXPECT_TRUE(browser::testing::still_running([&] { return firefox_of(worker); }).empty())
        << "Firefox outlived the worker";
    return status.value_or(-1);
}

// SIGTERM, then the orderly end: status 0 and "Worker stopped." last.
inline void expect_orderly_stop(WorkerProcess& worker) {
    worker.send_signal(SIGTERM);
    EXPECT_EQ(exit_status(worker), 0) << worker.output() << worker.errors();
    const auto lines = messages_of(worker);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), ORDERLY_LAST_LINE) << worker.output();
}

// The environment of a headless worker on the stand-ins, with these timings.
inline std::map<std::string, std::string> fault_environment(const standins::ProjectServerStandin& server,
                                                            const standins::AgentEndpoint& endpoint,
                                                            const standins::MarketplaceStandin& site,
                                                            const std::string& timings = short_timings()) {
    return {
        {"OSTRELLE_API", server.api_base()},
        {"PROJECTS_API_URL", server.base_url()},
        {"FREELANCER_BASE", site.base_url()},
        {"HEADLESS", "true"},
        {"WS_URL", endpoint.url()},
        {"AGENT_API_KEY", "fault-key"},
        {"SENTRY_DSN", ""},
        {"POLL_INTERVAL", "1"},
        {"OSTRELLE_TEST_TIMINGS", timings},
    };
}

// Starts the worker and waits until it polls; fails the test when it does not.
inline void start_polling(WorkerProcess& worker, const std::map<std::string, std::string>& env) {
    worker.start(env);
    ASSERT_TRUE(worker.wait_for_output("Worker started. Polling every", STARTED_WITHIN))
        << worker.output() << worker.errors();
}

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(testing::adopt_what_children_leave());
        server.start();
        endpoint.start();
        standins::MarketplaceOptions options;
        options.require_login = false;
        site.emplace(options);
    }

    // With the production browser timings, unless given others.
    std::map<std::string, std::string> environment(const std::string& timings = short_timings()) const {
        return fault_environment(server, endpoint, *site, timings);
    }

    standins::ProjectServerStandin server;
    standins::AgentEndpoint endpoint;
    std::optional<standins::MarketplaceStandin> site;
};

}  // namespace ostrelle::faults
