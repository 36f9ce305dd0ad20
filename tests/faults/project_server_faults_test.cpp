// Faults of the project server: the worker logs the handler's line for each and goes on
// polling; a server that never answers is given up after the call's time-out.
#include <algorithm>
#include <chrono>
#include <string>
#include <ostream>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>

#include "tests/faults/fault_fixture.hpp"
#include "tests/faults/shared_worker.hpp"

namespace ostrelle::faults {
namespace {

namespace json = boost::json;
namespace server_faults = standins::faults;

struct AnswerFault {
    const char* name;
    standins::Response answer;
    // The bid-queue handler's line: "API error: " for HTTP failures, "Unexpected error: "
    // for answers that are not a JSON array of records.
    const char* bids_line;
    // Text the line must hold, beyond its start.
    const char* holds;
};

// Test listings show the case by its name, not its bytes.
void PrintTo(const AnswerFault& fault, std::ostream* out) { *out << fault.name; }

// Cases on the shared worker begin after a whole cycle on the reset stand-ins, so that
// no line or request of the case before can count as theirs.
class ProjectServerSharedTest : public SharedWorkerTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SharedWorkerTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(settle());
    }

    // Resets the stand-ins and waits for the next cycle's bid-queue fetch and then its
    // message-queue fetch: the cycles before have ended, their lines are written.
    void settle() {
        shared.reset_stand_ins();
        const bool whole_cycle = server.http().wait_until(
            [](const std::vector<standins::Request>& log) {
                const auto bids = std::find_if(log.begin(), log.end(), [](const standins::Request& r) {
                    return standins::ProjectServerStandin::endpoint_of(r) == Endpoint::pending_bids;
                });
                return std::any_of(bids, log.end(), [](const standins::Request& r) {
                    return standins::ProjectServerStandin::endpoint_of(r) == Endpoint::pending_messages;
                });
            },
            60s);
        ASSERT_TRUE(whole_cycle) << worker.output();
        first_line = worker.output_lines().size();
    }

    // Sets the fault on the endpoint; every request logged from the number this gives on
    // gets it.
    std::size_t set_fault(Endpoint endpoint, const standins::Response& answer) {
        server.set_fault(endpoint, answer);
        return server.requests().size();
    }

    // Requests to the message queue after the first faulty fetch of the bid queue, the
    // fault set at log entry from.
    std::size_t message_fetches_after_a_faulty_bid_fetch(std::size_t from) const {
        const auto log = server.requests();
        const auto is = [](Endpoint e) {
            return [e](const standins::Request& r) { return standins::ProjectServerStandin::endpoint_of(r) == e; };
        };
        const auto faulty = std::find_if(log.begin() + static_cast<std::ptrdiff_t>(std::min(from, log.size())),
                                         log.end(), is(Endpoint::pending_bids));
        if (faulty == log.end()) return 0;
        return static_cast<std::size_t>(std::count_if(faulty, log.end(), is(Endpoint::pending_messages)));
    }

    // The first console line of this case that starts with start.
    std::string first_line_starting(const std::string& start) const {
        for (const auto& line : messages_of(worker, first_line))
            if (line.starts_with(start)) return line;
        return {};
    }
};

class ProjectServerAnswerTest : public ProjectServerSharedTest, public ::testing::WithParamInterface<AnswerFault> {};

// The fault on the bid queue, then on the message queue: each handler logs its line in
// cycle after cycle. The worker still stops in order: its stop after the last case.
TEST_P(ProjectServerAnswerTest, EachQueueFaultIsLoggedByItsHandlerCycleAfterCycle) {
    const auto& c = GetParam();
    const auto faulty_from = set_fault(Endpoint::pending_bids, c.answer);
    ASSERT_TRUE(wait_for_lines(worker, c.bids_line, 2, 60s, first_line)) << worker.output();
    // The messages phase is skipped after the bids phase's handler.
    EXPECT_EQ(message_fetches_after_a_faulty_bid_fetch(faulty_from), 0u);
    const auto first = first_line_starting(c.bids_line);
    EXPECT_NE(first.find(c.holds), std::string::npos) << first;

    server.clear_fault(Endpoint::pending_bids);
    server.set_pending_bids(json::array{});
    server.set_fault(Endpoint::pending_messages, c.answer);
    ASSERT_TRUE(wait_for_lines(worker, "Message sending error: ", 2, 60s, first_line)) << worker.output();
    // Redirects are not followed.
    for (const auto& request : server.requests()) EXPECT_NE(request.path, "/api/v1/elsewhere");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ProjectServerAnswerTest,
    ::testing::Values(
        AnswerFault{"Status500", server_faults::status(500), "API error: ", "500"},
        AnswerFault{"Status204WithoutBody", server_faults::empty(204), "Unexpected error: ", "empty body"},
        AnswerFault{"RedirectNotFollowed", server_faults::redirect_to("/api/v1/elsewhere"), "API error: ", "302"},
        AnswerFault{"BodyNotJson", server_faults::not_json(), "Unexpected error: ", "not JSON"},
        AnswerFault{"Body50MegabytesOfStrings", server_faults::huge_array(50 * 1024 * 1024), "Unexpected error: ",
                    "bid record is not a JSON object"}),
    [](const auto& info) { return std::string(info.param.name); });

// A project server that breaks its connections: closed without an answer, or closed
// after the head of an answer and the first bytes of its body.
TEST_F(ProjectServerSharedTest, ConnectionsClosedWithoutAnswerOrMidBodyAreApiErrors) {
    const std::pair<const char*, standins::Response> breaks[] = {
        {"closed without an answer", standins::Response::closed_unanswered()},
        {"closed mid-body", standins::Response::json(json::array{"first", "second", "third"}).cut_body_at(9)},
    };
    for (const auto& [name, answer] : breaks) {
        SCOPED_TRACE(name);
        ASSERT_NO_FATAL_FAILURE(settle());
        set_fault(Endpoint::pending_bids, answer);
        ASSERT_TRUE(wait_for_lines(worker, "API error: ", 2, 60s, first_line)) << worker.output();
        const auto first = first_line_starting("API error: ");
        EXPECT_NE(first.find("closed the connection before the answer"), std::string::npos) << first;
    }
}

// Each request's path and its arrival in milliseconds after the first's, one a line.
std::string arrivals(const std::vector<standins::Request>& log) {
    std::string text;
    for (const auto& request : log) {
        const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(request.received - log.front().received);
        text += std::to_string(after.count()) + " ms " + request.path + "\n";
    }
    return text;
}

// The shared worker's orderly stop, once the program's cases have run.
[[maybe_unused]] const auto* const stop_the_shared_worker = ::testing::AddGlobalTestEnvironment(new SharedWorkerStop);

// These two keep a worker of their own: one needs nothing listening from the start
// (heartbeats included), the other its own call time-out and its stop while calls hang.

// Nothing listens where the project server should be: every cycle logs the failed
// fetch, heartbeats fail silently, and the worker keeps going.
TEST_F(FaultTest, ProjectServerDownIsAnApiErrorEveryCycle) {
    standins::ProjectServerStandin gone;
    gone.start();
    site->start();
    auto env = environment(short_timings(QUICK_BROWSER_TIMINGS));
    env["OSTRELLE_API"] = gone.api_base();
    env["PROJECTS_API_URL"] = gone.base_url();
    gone.stop();
    WorkerProcess worker;
    ASSERT_NO_FATAL_FAILURE(start_polling(worker, env));
    ASSERT_TRUE(wait_for_lines(worker, "API error: ", 3, 60s)) << worker.output();
    EXPECT_EQ(count_lines_starting(worker, "Message sending error"), 0u);
    for (const auto& line : messages_of(worker)) EXPECT_EQ(line.find("heartbeat"), std::string::npos) << line;
    expect_orderly_stop(worker);
}

// A server that takes connections and never answers: each queue call fails after its
// time-out (1.5 s here, 15 s in production), the heartbeat after its own (1 s, 10 s in
// production) without a line, and neither holds up the other.
TEST_F(FaultTest, ProjectServerThatNeverAnswersTimesOutEachCall) {
    site->start();
    server.set_fault(Endpoint::pending_bids, standins::Response::hang());
    server.set_fault(Endpoint::heartbeat, standins::Response::hang());
    WorkerProcess worker;
    auto env = environment();
    env["OSTRELLE_TEST_TIMINGS"] = short_timings(R"("queue_call_timeout_ms": 1500, )" + QUICK_BROWSER_TIMINGS);
    ASSERT_NO_FATAL_FAILURE(start_polling(worker, env));
    const auto asked = server.wait_for(Endpoint::pending_bids, 1, 30s);
    ASSERT_TRUE(asked);
    ASSERT_TRUE(wait_for_lines(worker, "API error: ", 1, 30s)) << worker.output();
    // From the request's arrival at the server to the worker's own stamp on its line.
    const auto gave_up = time_of_first_line_starting(worker, "API error: ");
    ASSERT_TRUE(gave_up) << worker.output();
    EXPECT_GE(*gave_up - asked->received, 1400ms) << worker.output();
    // Generous for a busy machine, and short of the 15 s a call would take without
    // the time-out it was given.
    EXPECT_LE(*gave_up - asked->received, 10s) << worker.output();
    ASSERT_TRUE(wait_for_lines(worker, "API error: ", 2, 30s)) << worker.output();
    // Heartbeats went on beside the hung queue calls: one reached the server between
    // 0.1 s and 1 s after a bid-queue fetch, which hangs 1.5 s, as none could that waited
    // for the fetch to end (the 0.1 s leaves out the first heartbeat, sent beside the
    // first fetch before either hangs). Each was given up silently.
    const auto is = [](const standins::Request& r, Endpoint e) { return standins::ProjectServerStandin::endpoint_of(r) == e; };
    const bool beside = server.http().wait_until(
        [&](const std::vector<standins::Request>& log) {
            for (const auto& fetch : log) {
                if (!is(fetch, Endpoint::pending_bids)) continue;
                for (const auto& beat : log)
                    if (is(beat, Endpoint::heartbeat) && beat.received > fetch.received + 100ms &&
                        beat.received < fetch.received + 1s)
                        return true;
            }
            return false;
        },
        30s);
    EXPECT_TRUE(beside) << arrivals(server.requests());
    for (const auto& line : messages_of(worker)) EXPECT_EQ(line.find("heartbeat"), std::string::npos) << line;
    expect_orderly_stop(worker);
}

}  // namespace
}  // namespace ostrelle::faults
