// Project-server client tests against its stand-in.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "bid_worker/project_server_client.hpp"
#include "runtime/http_client.hpp"
#include "standins/project_server/project_server_standin.hpp"
#include "tests/worker/run_task.hpp"

namespace ostrelle::bid_worker {
namespace {

using standins::Endpoint;
using testing::run_task;
namespace faults = standins::faults;
using namespace std::chrono_literals;

class ProjectServerClientTest : public ::testing::Test {
protected:
    void SetUp() override { server.start(); }

    ProjectServerClient client(std::string key = "k-123") {
        WorkerTimings timings;
        // All three are well below the 2s of the slow answers used further down, so a slow answer
        // ends as a time-out after about half a second.
        timings.heartbeat_timeout = 500ms;
        timings.queue_call_timeout = 500ms;
        timings.improve_timeout = 500ms;
        return ProjectServerClient(server.api_base(), server.base_url(), std::move(key), timings);
    }

    template <class T>
    T run(task<T> body) {
        // For task<void> the non-template overload of run_task is chosen; the template keeps an
        // optional<T>, which cannot hold void.
        return run_task(loop, std::move(body));
    }

    standins::ProjectServerStandin server;
    asio::io_context loop;
};

TEST_F(ProjectServerClientTest, EachCallHasItsPathBodyAndKeyHeader) {
    server.set_pending_bids(json::parse(R"([{"id": "a1"}])"));
    auto c = client();
    run(c.send_heartbeat());
    // The blank after the colon is gone because the answer was parsed and is written anew here;
    // the comparison is of JSON content, not of the bytes received.
    EXPECT_EQ(json::serialize(run(c.get_pending_bids())), R"([{"id":"a1"}])");
    run(c.get_pending_messages());
    run(c.mark_bid_placed("a1"));
    run(c.mark_message_sent("a3", 42));
    run(c.mark_message_sent("a4"));
    // In this ordinary literal the escapes become the characters themselves. In the raw literal of
    // the expected body they stay as backslash, u and four digits, so the test shows that the
    // client escapes non-ASCII text.
    run(c.get_improved_bid("Title \u2014 Z\u00fcrich", "Text", json::array{json::object{{"bidder", "x"}}}, "p9"));

    const auto requests = server.requests();
    // An assertion that ends the test: the loop below indexes the expected array by the number of
    // requests, and an eighth request would read past its end.
    ASSERT_EQ(requests.size(), 7u);
    struct Expected {
        std::string method, target, body;
        bool key;
    };
    // Only the heartbeat and the improve call carry the key. A message report without an owner
    // still names the field and gives null instead of leaving it out.
    const Expected expected[] = {
        {"POST", "/api/v1/heartbeat", R"({"component": "bid-worker"})", true},
        {"GET", "/api/v1/pending-bids", "", false},
        {"GET", "/api/v1/pending-messages", "", false},
        {"POST", "/api/v1/projects/a1/bid-placed", R"({"sponsored": true})", false},
        {"POST", "/api/v1/projects/a3/message-sent", R"({"owner_id": 42})", false},
        {"POST", "/api/v1/projects/a4/message-sent", R"({"owner_id": null})", false},
        {"POST", "/api/v1/bid-intelligence/improve",
         // Spaced and pure ASCII, in the widespread style.
         R"({"project_id": "p9", "project_title": "Title \u2014 Z\u00fcrich", "project_description": "Text", )"
         R"("competing_bids": [{"bidder": "x"}]})",
         true},
    };
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(expected[i].target);
        EXPECT_EQ(requests[i].method, expected[i].method);
        EXPECT_EQ(requests[i].target, expected[i].target);
        EXPECT_EQ(requests[i].body, expected[i].body);
        // nullopt stands for a header that is absent, so a key header sent with an empty value
        // would fail here too.
        EXPECT_EQ(requests[i].header("X-Agent-Key"), expected[i].key ? std::optional<std::string>("k-123") : std::nullopt);
        if (!expected[i].body.empty()) {
            EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
        }
    }
}

TEST_F(ProjectServerClientTest, AnEmptyKeyIsStillSentAsAnEmptyHeader) {
    auto c = client("");
    run(c.send_heartbeat());
    run(c.get_improved_bid("T", "D", json::array{}));
    // An absent header would not compare equal to "", so this needs the header to be present and
    // empty.
    for (const auto& request : server.requests()) EXPECT_EQ(request.header("X-Agent-Key"), "") << request.target;
    // Position 0 means that the body begins with this text. The call left out the project id,
    // which is sent as null.
    EXPECT_EQ(server.requests().back().body.find(R"({"project_id": null, )"), 0u);
}

TEST_F(ProjectServerClientTest, ImprovedBidIsReadFromTheAnswer) {
    // The unknown field "extra" must not make the reading fail.
    server.set_improved_bid(json::parse(R"({"summary": "S", "description": "D", "extra": 1})"));
    const auto improved = run(client().get_improved_bid("T", "D", json::array{}));
    EXPECT_EQ(improved.summary, "S");
    EXPECT_EQ(improved.description, "D");
}

TEST_F(ProjectServerClientTest, FailuresAreHttpOrBodyErrors) {
    struct Case {
        std::string what;
        standins::Response answer;
        bool http_failure;
    };
    // Refused, redirected, late and unanswered calls count as HTTP failures. An answer with a 2xx
    // status whose body is not JSON is a body error, even for a report that returns nothing to its
    // caller.
    const Case cases[] = {
        {"status 500", faults::status(500), true},
        {"status 401", faults::status(401), true},
        {"redirect", faults::redirect_to("/api/v1/elsewhere"), true},
        {"answer after the time-out", faults::slow(2s, json::array{}), true},
        {"closed after reading the report", standins::Response::closed_unanswered(), true},
        {"empty 204", faults::empty(204), false},
        {"empty 200", faults::empty(200), false},
        {"HTML page", faults::not_json(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.set_fault(Endpoint::bid_placed, c.answer);
        // The server keeps its requests across the cases, so each case counts from where the one
        // before ended.
        const auto before = server.requests().size();
        auto call = client();
        try {
            run(call.mark_bid_placed("a1"));
            // Reached only if the call returned normally; without it a swallowed failure would
            // pass unnoticed.
            ADD_FAILURE() << "no failure";
        } catch (const http::HttpError& e) {
            EXPECT_TRUE(c.http_failure) << e.what();
            EXPECT_FALSE(std::string(e.what()).empty());
        } catch (const http::BodyError& e) {
            EXPECT_FALSE(c.http_failure) << e.what();
        }
        // One request each: no retry, no redirect followed.
        EXPECT_EQ(server.requests().size(), before + 1);
    }
}

TEST_F(ProjectServerClientTest, HeartbeatNeverFails) {
    for (const auto& answer : {faults::status(500), faults::status(401), faults::slow(2s, json::object{}),
                               faults::not_json()}) {
        server.set_fault(Endpoint::heartbeat, answer);
        EXPECT_NO_THROW(run(client().send_heartbeat()));
    }
    // The cases above had a server that gave a bad answer or a late one; from here on there is
    // none to connect to.
    server.stop();
    EXPECT_NO_THROW(run(client().send_heartbeat()));
}

TEST_F(ProjectServerClientTest, ServerDownIsAnHttpFailure) {
    auto c = client();
    // Stopped after the client was built, so the address is one that did work. The heartbeat
    // swallows this failure, while a queue call passes it on.
    server.stop();
    EXPECT_THROW(run(c.get_pending_bids()), http::HttpError);
}

TEST_F(ProjectServerClientTest, BaseIsUsedVerbatimAndIdsAreOneSegment) {
    // The client appends "/pending-bids" to the base as it stands, so a base ending in a slash
    // gives a double slash instead of being tidied.
    ProjectServerClient slashed(server.api_base() + "/", server.base_url(), "");
    EXPECT_THROW(run(slashed.get_pending_bids()), http::HttpError);  // "//pending-bids" is not served
    EXPECT_EQ(server.requests().back().target, "/api/v1//pending-bids");

    // The slash would start a new path segment and the question mark a query; as %2F and %3F they
    // stay part of the id, and the blank becomes %20.
    run(client().mark_bid_placed("a/b?c d"));
    const auto report = server.requests().back();
    EXPECT_EQ(report.target, "/api/v1/projects/a%2Fb%3Fc%20d/bid-placed");
    EXPECT_EQ(standins::ProjectServerStandin::endpoint_of(report), Endpoint::bid_placed);
}

}  // namespace
}  // namespace ostrelle::bid_worker
