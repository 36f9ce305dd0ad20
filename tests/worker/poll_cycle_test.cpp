// Poll cycle tests with a scripted browser and the project-server stand-in.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "bid_worker/poll_cycle.hpp"
#include "standins/agent_endpoint/agent_endpoint.hpp"
#include "standins/project_server/project_server_standin.hpp"
#include "tests/worker/fixture_defaults.hpp"
#include "tests/worker/log_capture.hpp"
#include "tests/worker/run_task.hpp"
#include "tests/worker/scripted_browser.hpp"

namespace ostrelle::bid_worker {
namespace {

using standins::Endpoint;
using testing::failed_bid;
using testing::failed_message;
using testing::placed_bid;
using testing::sent_message;
using testing::run_task;
namespace faults = standins::faults;
using namespace std::chrono_literals;

// One amount is whole and one has a fraction, so the trace covers both number forms: $150.00 and
// $80.50 in the log, 150 and 80.5 in the status messages.
const char* const TRACE_BIDS = R"([
  {"id": "a1", "freelancer_project_id": 101, "title": "Scrape product prices from three shops",
   "bid_amount": 150, "description": "I can do it"},
  {"id": "a2", "freelancer_project_id": 102, "title": "Landing page fixes", "bid_amount": 80.5,
   "description": "Ready now"}])";
const char* const TRACE_MESSAGES = R"([
  {"id": "a3", "freelancer_project_id": 103, "title": "Data entry", "message": "Hello there"}])";

// Makes records with consecutive ids: count 4 and first_id 1 give "b1" to "b4" for projects 1 to
// 4. They have no "description", which the cycle must accept, as tests that place these bids show.
json::value bids_of_failures(int count, int first_id) {
    json::array bids;
    for (int i = 0; i < count; ++i)
        bids.push_back(json::object{{"id", "b" + std::to_string(first_id + i)},
                                    {"freelancer_project_id", first_id + i},
                                    {"title", "Job"},
                                    {"bid_amount", 10}});
    return bids;
}

class PollCycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.start();
        endpoint.start();
        config = testing::config_for(server);
        timings = testing::short_timings();
        // Three tries, one millisecond apart, let the re-login timeout test run out quickly.
        timings.login_gate_tries = 3;
        // Must stay below the 3 s delay of the slow queue answer in
        // BadQueueAnswersAreCaughtByTheirHandler, or that call would succeed.
        timings.queue_call_timeout = 1s;
        stop_flag.running = true;
        client.emplace(server.api_base(), server.base_url(), "", timings);
        channel.emplace(loop, "bidder", "bidder-test", endpoint.url(), "key");
        cycle.emplace(config, timings, stop_flag, *client, browser, *channel, state);
        channel->start();
        ASSERT_TRUE(run_task(loop, wait_for_link()));
    }

    // The channel is stopped while the loop and the endpoint still exist, since stopping is itself
    // a task that needs the loop.
    void TearDown() override { run_task(loop, channel->stop()); }

    // Lets the channel connect so the statuses the cycle sends reach the endpoint.
    task<bool> wait_for_link() {
        // Gives up after 500 waits of 10 ms, about 5 s, so an endpoint that cannot be reached
        // fails SetUp instead of hanging it.
        for (int i = 0; i < 500 && !channel->connected(); ++i) co_await sleep_for(10ms);
        co_return channel->connected();
    }

    // Calls run_once directly, so a test decides how many cycles take place. PollEnd::stopped here
    // means that the requested cycles were completed, not that the stop flag was cleared. The
    // lambda takes its values as parameters because a coroutine frame keeps its parameters but not
    // the lambda object that would hold captures.
    PollEnd run_cycles(int count) {
        return run_task(loop, [](PollCycle& cycle, int count) -> task<PollEnd> {
            for (int i = 0; i < count; ++i)
                if (co_await cycle.run_once() == PollEnd::relogin_timeout) co_return PollEnd::relogin_timeout;
            co_return PollEnd::stopped;
        }(*cycle, count));
    }

    // The data of every "status" message the cycle sent (the channel's own "online"
    // on connecting left out); the channel sends in order, so waiting for the last
    // expected one is enough.
    std::vector<json::object> statuses(std::size_t expected) {
        // Each call reads the endpoint's messages again from the first, so calls do not use up
        // statuses.
        std::vector<json::object> found;
        for (std::size_t n = 1;; ++n) {
            // While statuses are missing, the wait is up to 2 s for each message. Once enough are
            // found, 50 ms more are allowed for a surplus one, so the result can be longer than
            // expected and a size check catches a status too many. With expected 0 only the short
            // wait applies.
            const auto message = endpoint.wait_for_message(n, found.size() < expected ? 2000ms : 50ms);
            if (!message) break;
            const auto envelope = json::parse(message->text).as_object();
            const auto& data = envelope.at("data").as_object();
            if (envelope.at("type") == "status" && data.at("status") != "online") found.push_back(data);
        }
        return found;
    }

    std::size_t count(Endpoint e) const { return server.requests_to(e).size(); }

    asio::io_context loop;
    standins::ProjectServerStandin server;
    standins::AgentEndpoint endpoint;
    WorkerConfig config;
    WorkerTimings timings;
    StopFlag stop_flag;
    testing::ScriptedBrowser browser;
    testing::LogCapture logs;
    std::optional<ProjectServerClient> client;
    std::optional<shared::AgentWSClient> channel;
    StateFile state{{}};
    std::optional<PollCycle> cycle;
};

// Follows two bids and one message through one cycle. The count starts at 4, so the failure of the
// first bid makes it 5 and sets off the login check. The check succeeds and the cycle goes on to
// the second bid, which is placed.
TEST_F(PollCycleTest, WorkedTraceOfOneCycle) {
    server.set_pending_bids(json::parse(TRACE_BIDS));
    server.set_pending_messages(json::parse(TRACE_MESSAGES));
    // Results are taken in queue order: a1 fails and a2 is placed.
    browser.bid_results = {failed_bid("Could not find submit button"), placed_bid()};
    browser.message_results = {sent_message(42)};
    browser.login_checks = {true};
    cycle->consecutive_failures = 4;

    EXPECT_EQ(run_cycles(1), PollEnd::stopped);

    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "INFO Found 2 pending bid(s)",
                                "INFO Placing bid on FL#101: Scrape product prices from three shops \u2014 $150.00 / 1d",
                                "ERROR FL#101 \u2014 failed: Could not find submit button",
                                "WARNING Too many failures, checking login...",
                                "INFO Placing bid on FL#102: Landing page fixes \u2014 $80.50 / 1d",
                                "INFO FL#102 \u2014 bid placed and marked (sponsored)",
                                "INFO Found 1 pending message(s) to send",
                                "INFO Sending message on FL#103: Data entry",
                                "INFO FL#103 \u2014 message sent, owner_id=42",
                            }));
    // Both the successful login check and the placed bid put the count back, so 0 is left of the 5
    // reached in between.
    EXPECT_EQ(cycle->consecutive_failures, 0);
    ASSERT_EQ(browser.bids.size(), 2u);
    EXPECT_EQ(browser.bids[0].amount, 150.0);
    EXPECT_EQ(browser.bids[0].description, "I can do it");
    EXPECT_EQ(browser.bids[1].amount, 80.5);
    EXPECT_EQ(browser.messages, (std::vector<std::pair<std::int64_t, std::string>>{{103, "Hello there"}}));

    // The failed bid a1 makes no report; the target holds the record's "id", not the project
    // number.
    const auto placed = server.requests_to(Endpoint::bid_placed);
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].target, "/api/v1/projects/a2/bid-placed");
    EXPECT_EQ(placed[0].body, R"({"sponsored": true})");
    const auto sent = server.requests_to(Endpoint::message_sent);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/api/v1/projects/a3/message-sent");
    EXPECT_EQ(sent[0].body, R"({"owner_id": 42})");

    // Each bid gives a busy and an idle status, also when it fails, which makes four. Sending the
    // message adds none.
    const auto seen = statuses(4);
    ASSERT_EQ(seen.size(), 4u);
    // The full title goes out here because it is under the status limit, and 150 stays a whole
    // number instead of becoming 150.0.
    EXPECT_EQ(json::serialize(seen[0]),
              R"({"status":"busy","task":"place_bid","detail":{"fl_id":101,"title":"Scrape product prices from three shops","amount":150}})");
    EXPECT_EQ(json::serialize(seen[1]), R"({"status":"idle"})");
    EXPECT_EQ(seen[2].at("detail").at("amount"), json::value(80.5));
    // On the wire the amount is written as received, not in another notation.
    bool raw_amount_seen = false;
    // The raw text is searched because parsing would hide the notation: 80.5 and 8.05E1 give the
    // same value.
    for (const auto& message : endpoint.messages())
        raw_amount_seen = raw_amount_seen || message.text.find(R"("amount": 80.5)") != std::string::npos;
    EXPECT_TRUE(raw_amount_seen);
    EXPECT_EQ(json::serialize(seen[3]), R"({"status":"idle"})");
}

// Empty queues are the usual state of a waiting worker, so a cycle over them must leave no line in
// the log and no status on the channel.
TEST_F(PollCycleTest, EmptyQueuesLogNothingAndFetchBothOnce) {
    EXPECT_EQ(run_cycles(1), PollEnd::stopped);
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_EQ(count(Endpoint::pending_bids), 1u);
    EXPECT_EQ(count(Endpoint::pending_messages), 1u);
    EXPECT_TRUE(statuses(0).empty());
}

// The log line keeps 50 characters of the title and the status keeps 80. For this title that is 45
// a and 5 x in the log, 45 a and 35 x in the status. substr counts bytes, which equal code points
// here because the first 120 characters are ASCII.
TEST_F(PollCycleTest, TitlesAreCutByCodePoints) {
    const std::string title = std::string(45, 'a') + std::string(75, 'x') + "\u00e9";  // 121 code points
    json::array bids{json::object{{"id", "t"}, {"freelancer_project_id", 7}, {"title", title}, {"bid_amount", 1}}};
    server.set_pending_bids(bids);
    run_cycles(1);
    EXPECT_EQ(logs.lines().at(1), "INFO Placing bid on FL#7: " + title.substr(0, 50) + " \u2014 $1.00 / 1d");
    EXPECT_EQ(std::string(statuses(1).at(0).at("detail").at("title").as_string()), title.substr(0, 80));
}

// The count belongs to the PollCycle object and not to a single run. Four failures in the first
// cycle stay below the limit of five; the single failure of the second cycle reaches it, and the
// successful login check sets the count to 0.
TEST_F(PollCycleTest, FailuresAreCountedAcrossCycles) {
    browser.bid_results = {failed_bid("e1"), failed_bid("e2"), failed_bid("e3"), failed_bid("e4"), failed_bid("e5")};
    server.set_pending_bids(bids_of_failures(4, 1));
    run_cycles(1);
    EXPECT_EQ(cycle->consecutive_failures, 4);
    EXPECT_EQ(std::count(browser.calls.begin(), browser.calls.end(), "check_login"), 0);

    server.set_pending_bids(bids_of_failures(1, 5));
    browser.login_checks = {true};
    run_cycles(1);
    EXPECT_EQ(std::count(browser.calls.begin(), browser.calls.end(), "check_login"), 1);
    EXPECT_EQ(cycle->consecutive_failures, 0);
}

// Five bids fail in all, but the placed one in between sets the count from 4 to 0, so the last
// failure gives 1 and the login is not checked.
TEST_F(PollCycleTest, ASuccessStartsTheCountAnew) {
    browser.bid_results = {failed_bid("e"), failed_bid("e"), failed_bid("e"), failed_bid("e"),
                           placed_bid(), failed_bid("e")};
    server.set_pending_bids(bids_of_failures(6, 1));
    run_cycles(1);
    EXPECT_EQ(cycle->consecutive_failures, 1);
    EXPECT_EQ(std::count(browser.calls.begin(), browser.calls.end(), "check_login"), 0);
}

// The fifth failure leads to a failed login check, so the cycle opens the login page and watches
// the browser's address. The change from /login to /dashboard counts as logged in. The count then
// returns to 0 and the cycle resumes with the rest of the queue it already holds.
TEST_F(PollCycleTest, ReloginThroughTheGate) {
    browser.bid_results = {failed_bid("e")};
    browser.login_checks = {false};
    browser.urls = {"https://www.freelancer.com/login", "https://www.freelancer.com/dashboard"};
    server.set_pending_bids(bids_of_failures(2, 1));
    cycle->consecutive_failures = 4;
    EXPECT_EQ(run_cycles(1), PollEnd::stopped);
    EXPECT_NE(std::find(browser.calls.begin(), browser.calls.end(), "go_to https://www.freelancer.com/login"),
              browser.calls.end());
    EXPECT_NE(std::find(logs.lines().begin(), logs.lines().end(), "INFO Re-login detected!"), logs.lines().end());
    EXPECT_EQ(cycle->consecutive_failures, 0);
    // The failed bid is not tried again; the next one is.
    EXPECT_EQ(browser.bids.size(), 2u);
}

// The address stays on the login page until the three tries are used up. Its query contains
// "dashboard", which must not be taken for the dashboard itself.
TEST_F(PollCycleTest, ReloginTimeoutEndsThePollCycleWithoutIdle) {
    browser.bid_results = {failed_bid("e")};
    browser.login_checks = {false};
    browser.urls = {"https://www.freelancer.com/login?next=/dashboard"};
    server.set_pending_bids(bids_of_failures(2, 1));
    server.set_pending_messages(json::parse(TRACE_MESSAGES));
    cycle->consecutive_failures = 4;
    EXPECT_EQ(run_cycles(1), PollEnd::relogin_timeout);
    EXPECT_EQ(logs.lines().back(), "ERROR Re-login timeout. Stopping.");
    // The timeout leaves the cycle at once: the second bid is not tried and the message queue is
    // not fetched.
    EXPECT_EQ(browser.bids.size(), 1u);
    EXPECT_EQ(count(Endpoint::pending_messages), 0u);
    const auto seen = statuses(1);
    // statuses(1) also allows time for a second message, so an idle status sent after the timeout
    // would show up as the last one.
    EXPECT_EQ(seen.back().at("status"), "busy");
}

// An exception from opening the login page leaves the re-login step before anything resets the
// count, so it remains at 5. The rest of the cycle, messages included, is dropped.
TEST_F(PollCycleTest, LoginPageThatDoesNotOpenGoesToTheGeneralHandler) {
    browser.bid_results = {failed_bid("e")};
    browser.login_checks = {false, false};
    browser.fail_go_to = true;
    server.set_pending_bids(bids_of_failures(2, 1));
    cycle->consecutive_failures = 4;
    run_cycles(1);
    EXPECT_EQ(logs.lines().back(), "ERROR Unexpected error: navigation to the login page timed out");
    // The general handler attaches the exception to its record; the handler for API errors logs
    // its line without one.
    EXPECT_TRUE(logs.records().back().error);
    EXPECT_EQ(cycle->consecutive_failures, 5);
    EXPECT_EQ(count(Endpoint::pending_messages), 0u);
}

// The bid queue is fetched first, and a failure there ends the cycle before the message queue is
// asked for.
TEST_F(PollCycleTest, BidQueueHttpFailureSkipsTheMessagesPhase) {
    server.set_fault(Endpoint::pending_bids, faults::status(500));
    server.set_pending_messages(json::parse(TRACE_MESSAGES));
    run_cycles(1);
    ASSERT_EQ(logs.lines().size(), 1u);
    // rfind with position 0 can match only at the very start, so this tests for a prefix and
    // leaves the rest of the error text open.
    EXPECT_EQ(logs.lines()[0].rfind("ERROR API error: ", 0), 0u) << logs.lines()[0];
    EXPECT_FALSE(logs.records()[0].error);
    EXPECT_EQ(count(Endpoint::pending_messages), 0u);
}

// The browser has placed the bid, but its report gets a 204 without a body. Since 204 is a success
// status, this is not an API error: what fails is the missing JSON answer. The cycle ends there,
// so a2 is not tried, the messages are not fetched and no idle status follows the busy one.
TEST_F(PollCycleTest, ReportWithEmptyAnswerIsAnUnexpectedErrorAndStatusStaysBusy) {
    server.set_pending_bids(json::parse(TRACE_BIDS));
    server.set_pending_messages(json::parse(TRACE_MESSAGES));
    server.set_fault(Endpoint::bid_placed, faults::empty(204));
    run_cycles(1);
    EXPECT_EQ(logs.lines().back().rfind("ERROR Unexpected error: ", 0), 0u) << logs.lines().back();
    EXPECT_TRUE(logs.records().back().error);
    EXPECT_EQ(std::count_if(logs.lines().begin(), logs.lines().end(),
                            [](const std::string& l) { return l.find("bid placed and marked") != std::string::npos; }),
              0);
    EXPECT_EQ(browser.bids.size(), 1u);
    EXPECT_EQ(count(Endpoint::pending_messages), 0u);
    const auto seen = statuses(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].at("status"), "busy");
}

// Bids are placed and reported before the message queue is fetched, so its failure cannot undo
// them. The messages phase has its own handler, which is why the line begins with "Message sending
// error".
TEST_F(PollCycleTest, MessageQueueFailureLeavesTheBidsAlone) {
    server.set_pending_bids(bids_of_failures(1, 1));
    browser.bid_results = {placed_bid()};
    server.set_fault(Endpoint::pending_messages, faults::status(503));
    run_cycles(1);
    EXPECT_EQ(count(Endpoint::bid_placed), 1u);
    EXPECT_EQ(logs.lines().back().rfind("ERROR Message sending error: ", 0), 0u) << logs.lines().back();
}

// The first message goes out through the browser, then its report gets a 500. The handler stands
// around the whole phase and not around a single message, so the second one is not sent in this
// cycle.
TEST_F(PollCycleTest, MessageHandlerTakesAFailedReportAndSkipsTheRest) {
    server.set_pending_messages(json::parse(R"([
        {"id": "m1", "freelancer_project_id": 1, "title": "One"},
        {"id": "m2", "freelancer_project_id": 2, "title": "Two"}])"));
    server.set_fault(Endpoint::message_sent, faults::status(500));
    run_cycles(1);
    EXPECT_EQ(browser.messages.size(), 1u);
    // A record without a "message" field is sent with empty text.
    EXPECT_EQ(browser.messages[0].second, "");
    EXPECT_EQ(logs.lines().back().rfind("ERROR Message sending error: ", 0), 0u);
}

// Covers a message sent without an owner, one that fails and one sent with owner 0. The failure is
// logged and the loop goes on to the next message, unlike a failed report, which ends the phase.
TEST_F(PollCycleTest, MessageResultsWithoutOwnerAndFailures) {
    server.set_pending_messages(json::parse(R"([
        {"id": "m1", "freelancer_project_id": 1, "title": "One"},
        {"id": "m2", "freelancer_project_id": 2, "title": "Two"},
        {"id": "m3", "freelancer_project_id": 3, "title": "Three"}])"));
    browser.message_results = {sent_message(),
                               failed_message("Chat did not open"),
                               sent_message(0)};
    run_cycles(1);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "INFO Found 3 pending message(s) to send",
                                "INFO Sending message on FL#1: One",
                                "INFO FL#1 \u2014 message sent",
                                "INFO Sending message on FL#2: Two",
                                "ERROR FL#2 \u2014 message failed: Chat did not open",
                                "INFO Sending message on FL#3: Three",
                                "INFO FL#3 \u2014 message sent",
                            }));
    const auto sent = server.requests_to(Endpoint::message_sent);
    ASSERT_EQ(sent.size(), 2u);
    // Owner 0 and no owner look the same in the log, where both lines lack owner_id, but the
    // report keeps them apart as 0 and null. The failed m2 is not reported.
    EXPECT_EQ(sent[0].body, R"({"owner_id": null})");
    EXPECT_EQ(sent[1].body, R"({"owner_id": 0})");
    // Failed messages do not count towards the login check; only bids do.
    EXPECT_EQ(cycle->consecutive_failures, 0);
}

// Bad input from the project server never escapes the cycle: each case gives its
// handler's line, and the next cycle runs as usual.
TEST_F(PollCycleTest, BadQueueAnswersAreCaughtByTheirHandler) {
    struct Case {
        std::string what;
        Endpoint endpoint;
        standins::Response answer;
        // Compared as a prefix, so a case can leave out the part of the text that comes from the
        // JSON parser or the HTTP client.
        std::string line_start;
    };
    // Queued after each bad answer to show that the cycle still works; project 9 gives the "FL#9"
    // line expected below.
    const json::value one_bid = bids_of_failures(1, 9);
    // The line's start shows who caught the failure: transport and HTTP trouble on the bid queue
    // is an API error, bad content there is an unexpected error, and trouble with the message
    // queue is a message sending error. The redirect points to the message queue, and the API
    // error shows that its answer is not accepted as bids. The slow answer needs 3 s against a
    // limit of 1 s. In the huge case the 100 characters shown are the opening quote and 99 x.
    const Case cases[] = {
        {"bid queue not an array", Endpoint::pending_bids, standins::Response::json(json::object{{"bids", 1}}),
         "ERROR Unexpected error: bid queue answer is not a JSON array"},
        {"bid queue not JSON", Endpoint::pending_bids, faults::not_json(), "ERROR Unexpected error: "},
        {"bid queue redirect", Endpoint::pending_bids, faults::redirect_to("/api/v1/pending-messages"),
         "ERROR API error: "},
        {"bid queue too slow", Endpoint::pending_bids, faults::slow(3s, json::array{}), "ERROR API error: "},
        // Read whole (20 MB is within the answer limit); its first element, a text of 1000
        // x, is no record, and the line shows it cut to 100 characters.
        {"bid queue huge", Endpoint::pending_bids, faults::huge_array(20 * 1024 * 1024),
         "ERROR Unexpected error: bid record is not a JSON object: \"" + std::string(99, 'x') + "..."},
        {"bid without project id", Endpoint::pending_bids, standins::Response::json(json::parse(R"([{"title": "x"}])")),
         "ERROR Unexpected error: bid record has no \"freelancer_project_id\" field"},
        {"bid with null title", Endpoint::pending_bids,
         standins::Response::json(json::parse(R"([{"freelancer_project_id": 1, "title": null, "bid_amount": 1}])")),
         "ERROR Unexpected error: bid record field \"title\" must be text"},
        {"bid amount as text", Endpoint::pending_bids,
         standins::Response::json(json::parse(R"([{"freelancer_project_id": 1, "title": "t", "bid_amount": "150"}])")),
         "ERROR Unexpected error: bid record field \"bid_amount\" must be a number"},
        {"message queue not an array", Endpoint::pending_messages, standins::Response::json("none"),
         "ERROR Message sending error: message queue answer is not a JSON array"},
        {"message with numeric title", Endpoint::pending_messages,
         standins::Response::json(json::parse(R"([{"freelancer_project_id": 1, "title": 5}])")),
         "ERROR Message sending error: message record field \"title\" must be text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, the last line of the previous case could be taken for the result of this
        // one.
        logs.clear();
        // The fault serves a single request, so the second run_cycles of this case gets a normal
        // answer.
        server.set_fault_once(c.endpoint, c.answer);
        const auto bids_before = browser.bids.size();
        run_cycles(1);
        ASSERT_FALSE(logs.lines().empty());
        EXPECT_EQ(logs.lines().back().rfind(c.line_start, 0), 0u) << logs.lines().back();
        // This holds for the message cases too, although their bid queue is answered normally: the
        // bid of the case before has left the queue once it was reported as placed.
        EXPECT_EQ(browser.bids.size(), bids_before);
        // The next cycle is served normally.
        logs.clear();
        server.set_pending_bids(one_bid);
        run_cycles(1);
        EXPECT_EQ(logs.lines().back(), "INFO FL#9 \u2014 bid placed and marked (sponsored)");
    }
}

// The "id" is needed only for the address of the report, so its absence shows after the browser
// has placed the bid and before a request is made. A missing "freelancer_project_id", in contrast,
// is found before the browser is used.
TEST_F(PollCycleTest, RecordWithoutIdIsWorkedOnAndFailsAtItsReport) {
    server.set_pending_bids(json::parse(R"([{"freelancer_project_id": 5, "title": "No id", "bid_amount": 3}])"));
    run_cycles(1);
    EXPECT_EQ(browser.bids.size(), 1u);
    EXPECT_EQ(logs.lines().back(), "ERROR Unexpected error: bid record has no \"id\" field");
    EXPECT_EQ(count(Endpoint::bid_placed), 0u);
}

// The flag is cleared while the first bid is in the browser. That bid is still finished, reported
// and followed by an idle status, but a2 is not started. The cycle goes on to fetch the message
// queue once, yet sends nothing from it, and run returns without a second cycle.
TEST_F(PollCycleTest, StopDuringABidFinishesItAndFetchesMessagesOnce) {
    server.set_pending_bids(json::parse(TRACE_BIDS));
    server.set_pending_messages(json::parse(TRACE_MESSAGES));
    browser.during_operation = [this] { stop_flag.running = false; };
    config.POLL_INTERVAL = 1000000;  // the wait would never end if the flag were not tested

    EXPECT_EQ(run_task(loop, cycle->run()), PollEnd::stopped);

    EXPECT_EQ(browser.bids.size(), 1u);
    EXPECT_EQ(count(Endpoint::bid_placed), 1u);
    EXPECT_EQ(count(Endpoint::pending_bids), 1u);
    EXPECT_EQ(count(Endpoint::pending_messages), 1u);
    EXPECT_TRUE(browser.messages.empty());
    const auto seen = statuses(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].at("status"), "idle");
}

// With no bids queued, the first browser operation is the message m1, so the flag is cleared
// during it. m1 is finished and reported, m2 is not sent, and the single fetch of the bid queue
// shows that no further cycle began.
TEST_F(PollCycleTest, StopDuringAMessageFinishesAndReportsIt) {
    server.set_pending_messages(json::parse(R"([
        {"id": "m1", "freelancer_project_id": 1, "title": "One"},
        {"id": "m2", "freelancer_project_id": 2, "title": "Two"}])"));
    browser.during_operation = [this] { stop_flag.running = false; };
    EXPECT_EQ(run_task(loop, cycle->run()), PollEnd::stopped);
    EXPECT_EQ(browser.messages.size(), 1u);
    EXPECT_EQ(count(Endpoint::message_sent), 1u);
    EXPECT_EQ(count(Endpoint::pending_bids), 1u);
}

// run tests the flag before its first cycle, so a stop that comes early leads to no request at
// all, not even for the queues.
TEST_F(PollCycleTest, ClearFlagBeforeACycleRunsNothing) {
    stop_flag.running = false;
    EXPECT_EQ(run_task(loop, cycle->run()), PollEnd::stopped);
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace ostrelle::bid_worker
