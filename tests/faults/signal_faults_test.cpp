// Stop signals at each phase of the worker's life, and a console whose reader is gone:
// exit status and last lines as an orderly stop gives them.
#include <signal.h>

#include <ostream>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "tests/faults/fault_fixture.hpp"

namespace ostrelle::faults {
namespace {

namespace json = boost::json;

// `bid_worker | tee log`, then Ctrl-C: tee ends first, and the worker's next console
// line goes to a pipe without a reader. The line is lost; the stop stays orderly.
TEST_F(FaultTest, ClosedStandardOutputLosesLinesButNotTheOrderlyStop) {
    site->start();
    WorkerProcess worker;
    worker.start_with_output_pipe(environment(short_timings(QUICK_BROWSER_TIMINGS)));
    ASSERT_TRUE(worker.read_output_pipe_until("Worker started. Polling every 1s...", STARTED_WITHIN))
        << worker.output() << worker.errors();
    worker.close_output_pipe();
    const auto cycles = server.requests_to(Endpoint::pending_bids).size();
    // It cycles on, logging into the closed pipe: a failed bid-queue fetch per cycle.
    server.set_fault(Endpoint::pending_bids, standins::faults::status(500));
    ASSERT_TRUE(server.wait_for(Endpoint::pending_bids, cycles + 2, 30s));
    worker.send_signal(SIGINT);
    EXPECT_EQ(exit_status(worker), 0) << worker.errors();
}

enum class Phase { start_up, login_gate, bid, message, poll_wait };

struct SignalAt {
    const char* name;
    Phase phase;
    // Lines that must follow each other (not necessarily next to each other), the last
    // of them the worker's last line.
    std::vector<std::string> lines;
    std::size_t bids_reported;
    std::size_t messages_reported;
    // From the signal to the exit: what the phase takes to run to its end on a busy
    // machine, or in the poll wait a fraction of the wait, which a stop flag missed
    // there would make the worker sit out.
    std::chrono::seconds stopped_within;
};

// The poll wait lasts POLL_INTERVAL ticks of poll_tick_ms (100 ms in the short timings):
// 3000 ticks make 300 s, five times the bound of a stop in the wait.
const std::string POLL_INTERVAL_TICKS = "3000";

void PrintTo(const SignalAt& c, std::ostream* out) { *out << c.name; }

// Each case stops its worker, at a phase of its life from the start on, so each has one
// of its own.
class SignalPhaseTest : public FaultTest, public ::testing::WithParamInterface<SignalAt> {};

// SIGTERM lets the work under way finish and stops at the next test of the flag: the
// lines, the reports and status 0 as for any orderly stop (3 when the login gate ran out).
TEST_P(SignalPhaseTest, StopsInOrderAfterTheWorkUnderWay) {
    const auto& c = GetParam();
    if (c.phase == Phase::login_gate) site.emplace();  // a site that asks for a login
    site->start();
    server.set_pending_bids(c.phase == Phase::bid ? json::parse(R"([
        {"id": "s1", "freelancer_project_id": 501, "title": "Signal", "bid_amount": 50, "description": "Hi"}])")
                                                  : json::value(json::array()));
    server.set_pending_messages(c.phase == Phase::message ? json::parse(R"([
        {"id": "s2", "freelancer_project_id": 601, "title": "Signal", "message": "Hello"},
        {"id": "s3", "freelancer_project_id": 602, "title": "Signal", "message": "Hello again"}])")
                                                          : json::value(json::array()));
    auto env = environment();
    env["POLL_INTERVAL"] = POLL_INTERVAL_TICKS;
    // A bid or a message keeps the browser's own pace, the signal comes while it runs.
    const bool during_an_operation = c.phase == Phase::bid || c.phase == Phase::message;
    const std::string gate_tries = R"("login_gate_tries": 15)";
    env["OSTRELLE_TEST_TIMINGS"] =
        short_timings(during_an_operation ? gate_tries : gate_tries + ", " + QUICK_BROWSER_TIMINGS);
    WorkerProcess worker;
    worker.start(env);
    const auto page_requested = [&](const char* path) {
        return site->server().wait_for_request([&](const standins::Request& r) { return r.path == path; }, 120s);
    };
    switch (c.phase) {
        case Phase::start_up:
            // The channel starts first in the main task, after the signals are installed.
            ASSERT_TRUE(endpoint.wait_for_attempts(1, 60s));
            break;
        case Phase::login_gate:
            ASSERT_TRUE(worker.wait_for_output("Not logged in. Opening login page", STARTED_WITHIN)) << worker.output();
            break;
        case Phase::bid:
            ASSERT_TRUE(page_requested("/projects/501")) << worker.output();
            break;
        case Phase::message:
            ASSERT_TRUE(page_requested("/projects/601")) << worker.output();
            break;
        case Phase::poll_wait:
            ASSERT_TRUE(server.wait_for(Endpoint::pending_messages, 1, STARTED_WITHIN)) << worker.output();
            break;
    }
    worker.send_signal(SIGTERM);
    // A stop signal does not end the login gate; its time-out still ends the worker
    // with the log-in time-out's own status.
    const int expected_status = c.phase == Phase::login_gate ? 3 : 0;
    EXPECT_EQ(exit_status(worker, c.stopped_within), expected_status) << worker.output() << worker.errors();
    const auto lines = messages_of(worker);
    auto at = lines.begin();
    for (const auto& expected : c.lines) {
        at = std::find(at, lines.end(), expected);
        ASSERT_NE(at, lines.end()) << "missing in order: " << expected << "\n" << worker.output();
    }
    EXPECT_EQ(lines.back(), c.lines.back()) << worker.output();
    EXPECT_EQ(server.requests_to(Endpoint::bid_placed).size(), c.bids_reported);
    EXPECT_EQ(server.requests_to(Endpoint::message_sent).size(), c.messages_reported);
    if (c.phase == Phase::start_up || c.phase == Phase::login_gate) {
        EXPECT_TRUE(server.requests_to(Endpoint::pending_bids).empty());
        EXPECT_TRUE(server.requests_to(Endpoint::heartbeat).empty());
    }
    // After a bid the message queue is still fetched once; no message is begun.
    if (c.phase == Phase::bid) {
        EXPECT_EQ(server.requests_to(Endpoint::pending_messages).size(), 1u);
    }
    if (c.phase == Phase::message) {
        for (const auto& request : site->server().requests()) EXPECT_NE(request.path, "/projects/602");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SignalPhaseTest,
    ::testing::Values(
        SignalAt{"DuringStartUp", Phase::start_up,
                 {"Shutdown signal received", "Worker started. Polling every 3000s...", "Worker stopped."}, 0, 0, 180s},
        SignalAt{"DuringTheLoginGate", Phase::login_gate,
                 {"Not logged in. Opening login page \u2014 log in via the browser window...", "Shutdown signal received",
                  "Login timeout. Exiting.", "Worker stopped."},
                 0, 0, 180s},
        SignalAt{"DuringABid", Phase::bid,
                 {"Placing bid on FL#501: Signal \u2014 $50.00 / 1d", "Shutdown signal received",
                  "FL#501 \u2014 bid placed and marked (sponsored)", "Worker stopped."},
                 1, 0, 180s},
        SignalAt{"DuringAMessage", Phase::message,
                 {"Sending message on FL#601: Signal", "Shutdown signal received", "FL#601 \u2014 message sent, owner_id=500601",
                  "Worker stopped."},
                 0, 1, 180s},
        SignalAt{"DuringThePollWait", Phase::poll_wait, {"Shutdown signal received", "Worker stopped."}, 0, 0, 60s}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrelle::faults
