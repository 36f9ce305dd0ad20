// Faults of the project server: the worker logs the handler's line for each and goes on
// polling; a server that never answers is given up after the call's time-out.
#include <ostream>
#include <utility>

#include <boost/json/array.hpp>

#include "tests/faults/fault_fixture.hpp"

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

class ProjectServerAnswerTest : public FaultTest, public ::testing::WithParamInterface<AnswerFault> {};

// The fault on the bid queue, then on the message queue: each handler logs its line in
// cycle after cycle, and the worker still stops in order.
TEST_P(ProjectServerAnswerTest, EachQueueFaultIsLoggedByItsHandlerCycleAfterCycle) {
    const auto& c = GetParam();
    site->start();
    server.set_pending_messages(json::array{});
    server.set_fault(Endpoint::pending_bids, c.answer);
    WorkerProcess worker;
    ASSERT_NO_FATAL_FAILURE(start_polling(worker, environment()));
    ASSERT_TRUE(wait_for_lines(worker, c.bids_line, 2, 60s)) << worker.output();
    // The messages phase is skipped after the bids phase's handler.
    EXPECT_TRUE(server.requests_to(Endpoint::pending_messages).empty());
    const auto lines = messages_of(worker);
    const auto first = std::find_if(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return l.starts_with(c.bids_line); });
    EXPECT_NE(first->find(c.holds), std::string::npos) << *first;

    server.clear_fault(Endpoint::pending_bids);
    server.set_pending_bids(json::array{});
    server.set_fault(Endpoint::pending_messages, c.answer);
    ASSERT_TRUE(wait_for_lines(worker, "Message sending error: ", 2, 60s)) << worker.output();
    // Redirects are not followed.
    for (const auto& request : server.requests()) EXPECT_NE(request.path, "/api/v1/elsewhere");
    expect_orderly_stop(worker);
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
TEST_F(FaultTest, ConnectionsClosedWithoutAnswerOrMidBodyAreApiErrors) {
    site->start();
    const std::pair<const char*, standins::Response> breaks[] = {
        {"closed without an answer", standins::Response::closed_unanswered()},
        {"closed mid-body", standins::Response::json(json::array{"first", "second", "third"}).cut_body_at(9)},
    };
    for (const auto& [name, answer] : breaks) {
        SCOPED_TRACE(name);
        server.set_fault(Endpoint::pending_bids, answer);
        WorkerProcess worker;
        ASSERT_NO_FATAL_FAILURE(start_polling(worker, environment()));
        ASSERT_TRUE(wait_for_lines(worker, "API error: ", 2, 60s)) << worker.output();
        const auto lines = messages_of(worker);
        const auto first = std::find_if(lines.begin(), lines.end(),
                                        [](const std::string& l) { return l.starts_with("API error: "); });
        EXPECT_NE(first->find("closed the connection before the answer"), std::string::npos) << *first;
        expect_orderly_stop(worker);
    }
}

// Nothing listens where the project server should be: every cycle logs the failed
// fetch, heartbeats fail silently, and the worker keeps going.
TEST_F(FaultTest, ProjectServerDownIsAnApiErrorEveryCycle) {
    standins::ProjectServerStandin gone;
    gone.start();
    site->start();
    auto env = environment();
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
    env["OSTRELLE_TEST_TIMINGS"] = short_timings(R"("queue_call_timeout_ms": 1500)");
    ASSERT_NO_FATAL_FAILURE(start_polling(worker, env));
    const auto asked = server.wait_for(Endpoint::pending_bids, 1, 30s);
    ASSERT_TRUE(asked);
    ASSERT_TRUE(wait_for_lines(worker, "API error: ", 1, 30s)) << worker.output();
    // From the request's arrival at the server to the worker's own stamp on its line.
    const auto gave_up = time_of_first_line_starting(worker, "API error: ");
    ASSERT_TRUE(gave_up) << worker.output();
    EXPECT_GE(*gave_up - asked->received, 1400ms) << worker.output();
    ASSERT_TRUE(wait_for_lines(worker, "API error: ", 2, 30s)) << worker.output();
    // Heartbeats went on beside the hung queue calls, each given up silently.
    EXPECT_GE(server.requests_to(Endpoint::heartbeat).size(), 2u);
    for (const auto& line : messages_of(worker)) EXPECT_EQ(line.find("heartbeat"), std::string::npos) << line;
    expect_orderly_stop(worker);
}

}  // namespace
}  // namespace ostrelle::faults
