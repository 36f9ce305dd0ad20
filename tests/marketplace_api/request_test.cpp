// One request of the marketplace API client: pacing by spacing and budget, the 429
// back-off, API errors, unwrapping of "result", and the kept-alive connection.
#include <ostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "runtime/http_client.hpp"
#include "tests/marketplace_api/client_fixture.hpp"

namespace ostrelle::marketplace_api_test {
namespace {

using shared::FreelancerAPIError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string PROJECT_PATH = "/api/projects/0.1/projects/7/";

Response with_budget(std::string budget) { return success(json::object{{"id", 7}}).with_header("RateLimit-Remaining", budget); }

// The FreelancerAPIError a request ends with.
template <class Work>
FreelancerAPIError api_error_of(Work work) {
    try {
        work();
    } catch (const FreelancerAPIError& error) {
        return error;
    }
    throw std::runtime_error("the request did not fail with FreelancerAPIError");
}

TEST_F(ClientTest, TheFirstRequestWaitsNeitherForTheThrottleNorForSpacing) {
    auto timings = short_timings();
    timings.request_spacing = 60s;
    timings.throttle_second = 60s;
    auto client = make_client(timings);
    // Any wait would outlast this bound many times over.
    const auto project = run_until_done(loop, client->get_project(7), 20s);
    EXPECT_EQ(project, (json::object{}));
    EXPECT_THAT(messages(), IsEmpty());
}

// The spacing counts from the moment the first request was sent, which comes after
// the test's start and before the server sees it.
TEST_F(ClientTest, ConsecutiveRequestsGoOutOneSpacingApart) {
    auto client = make_client();
    const auto started = steady_clock::now();
    run(client->get_project(7));
    run(client->get_project(7));
    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_GE(requests[1].received - started, short_timings().request_spacing);
}

struct BudgetCase {
    std::string header;
    std::string line;  // the throttle's line before the next request
    double wait_seconds;
};

void PrintTo(const BudgetCase& c, std::ostream* out) { *out << c.header; }

class BudgetTest : public ClientTest, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(BudgetTest, ALowBudgetMakesTheNextRequestWait) {
    const auto& row = GetParam();
    api.script({.response = with_budget(row.header)});
    auto client = make_client();
    run(client->get_project(7));
    EXPECT_THAT(messages(), IsEmpty());
    run(client->get_project(7));
    EXPECT_THAT(messages(), ElementsAre(row.line));
    const auto requests = api.requests();
    EXPECT_GE(requests[1].received - requests[0].received, short_timings().throttle_second * row.wait_seconds);
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, BudgetTest,
    ::testing::Values(BudgetCase{"10", "Rate limit throttle: 10 remaining, waiting 6.0s", 6.0},
                      BudgetCase{"8", "Rate limit throttle: 8 remaining, waiting 7.5s", 7.5},
                      BudgetCase{" 1 ", "Rate limit throttle: 1 remaining, waiting 60.0s", 60.0},
                      BudgetCase{"0", "Rate limit throttle: 0 remaining, waiting 60.0s", 60.0},
                      BudgetCase{"-4", "Rate limit throttle: -4 remaining, waiting 60.0s", 60.0}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(ClientTest, ABudgetAboveTheBufferDoesNotThrottle) {
    api.script({.response = with_budget("11")});
    auto client = make_client();
    run(client->get_project(7));
    run(client->get_project(7));
    EXPECT_THAT(messages(), IsEmpty());
    EXPECT_EQ(client->rate_remaining(), 11);
}

TEST_F(ClientTest, AnUnreadableBudgetKeepsTheLastOne) {
    api.script({.response = with_budget("10")});
    api.script({.response = with_budget("ten")});
    api.script({.response = with_budget("7.5")});
    auto client = make_client();
    for (int i = 0; i < 4; ++i) run(client->get_project(7));
    EXPECT_THAT(messages(), ElementsAre("Rate limit throttle: 10 remaining, waiting 6.0s",
                                        "Rate limit throttle: 10 remaining, waiting 6.0s",
                                        "Rate limit throttle: 10 remaining, waiting 6.0s"));
}

TEST_F(ClientTest, TheBudgetOfAnErrorAnswerCounts) {
    api.script({.response = Response::text("no such project", 404).with_header("ratelimit-remaining", "5")});
    auto client = make_client();
    const auto error = api_error_of([&] { run(client->get_project(7)); });
    EXPECT_EQ(error.status_code(), 404);
    EXPECT_EQ(error.message(), "no such project");
    EXPECT_STREQ(error.what(), "Freelancer API error 404: no such project");
    EXPECT_EQ(client->rate_remaining(), 5);
    EXPECT_EQ(api.requests().size(), 1u);
}

TEST_F(ClientTest, A429PausesSetsTheBudgetTo50AndFailsWithoutRetry) {
    api.script({.response = Response::text("slow down", 429).with_header("ratelimit-remaining", "0")});
    auto timings = short_timings();
    auto client = make_client(timings);
    const auto started = steady_clock::now();
    const auto error = api_error_of([&] { run(client->get_project(7)); });
    EXPECT_GE(steady_clock::now() - started, timings.rate_limited_pause);
    EXPECT_EQ(error.status_code(), 429);
    EXPECT_STREQ(error.what(), "Freelancer API error 429: Rate limited");
    EXPECT_THAT(messages(), ElementsAre("429 rate limited on GET /projects/0.1/projects/7/, backing off 60s"));
    EXPECT_EQ(lines->records.at(0).level, log::Level::warning);
    EXPECT_EQ(api.requests().size(), 1u);
    EXPECT_EQ(client->rate_remaining(), 50);

    // 50 is above the buffer: the next request is not throttled.
    run(client->get_project(7));
    EXPECT_EQ(messages().size(), 1u);
}

struct BodyCase {
    std::string name;
    std::string body;
    std::string expected;  // the value given, as JSON text, or the error text
};

void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.name; }

class BodyTest : public ClientTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(BodyTest, TheBodyDecidesTheOutcome) {
    const auto& row = GetParam();
    api.script({.response = Response::json(json::parse(row.body))});
    auto client = make_client();
    std::string outcome;
    try {
        outcome = json::serialize(run(client->get_project(7)));
    } catch (const FreelancerAPIError& error) {
        outcome = error.what();
    }
    EXPECT_EQ(outcome, row.expected);
    EXPECT_EQ(api.requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, BodyTest,
    ::testing::Values(
        BodyCase{"result", R"({"status":"success","result":{"id":7}})", R"({"id":7})"},
        BodyCase{"null_result", R"({"status":"success","result":null})", "null"},
        BodyCase{"no_result", R"({"status":"success","projects":[1]})", R"({"status":"success","projects":[1]})"},
        BodyCase{"error_without_message", R"({"status":"error"})", "Freelancer API error 400: Unknown error"},
        BodyCase{"error_with_message", R"({"status":"error","message":"Bid too low","result":{}})",
                 "Freelancer API error 400: Bid too low"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ClientTest, SearchTakesProjectsFromTheWholeBodyWhenThereIsNoResult) {
    api.script({.response = Response::json(json::object{{"projects", json::array{1, 2}}})});
    api.script({.response = success(json::object{{"total_count", 0}})});
    auto client = make_client();
    EXPECT_EQ(run(client->search_projects("scraper")), (json::array{1, 2}));
    EXPECT_EQ(run(client->search_projects("scraper")), json::array());
}

TEST_F(ClientTest, ABodyThatIsNotAJsonObjectFailsWithoutRetry) {
    api.script({.response = Response::text("<html>maintenance</html>")});
    api.script({.response = Response::json(json::array{1, 2})});
    auto client = make_client();
    EXPECT_THROW(run(client->get_project(7)), http::BodyError);
    EXPECT_THROW(run(client->get_project(7)), http::BodyError);
    EXPECT_EQ(api.requests().size(), 2u);
}

TEST_F(ClientTest, TheTokenIsSentButNeverShown) {
    api.script({.response = Response::text(std::string("token ") + TOKEN + " is not valid", 401)});
    auto client = make_client();
    const auto error = api_error_of([&] { run(client->get_project(7)); });
    EXPECT_THAT(error.what(), Not(HasSubstr(TOKEN)));
    EXPECT_THAT(error.message(), Not(HasSubstr(TOKEN)));
    EXPECT_EQ(api.requests().at(0).header("Freelancer-OAuth-V1"), TOKEN);
}

TEST_F(ClientTest, ConsecutiveRequestsShareOneConnectionUntilClose) {
    auto client = make_client();
    for (int i = 0; i < 3; ++i) run(client->get_project(7));
    const auto requests = api.requests();
    EXPECT_EQ(requests[0].connection, requests[1].connection);
    EXPECT_EQ(requests[1].connection, requests[2].connection);
    client->close();
    EXPECT_THROW(run(client->get_project(7)), http::HttpError);
    EXPECT_EQ(api.requests().size(), 3u);
}

// A creation the server read and then left unanswered may have been carried out: the
// caller sees the failure and the creation is not sent again.
TEST_F(ClientTest, APostTheServerReadAndLeftUnansweredIsSentOnce) {
    auto client = make_client();
    run(client->get_project(7));
    api.script({.method = "POST", .response = Response::closed_unanswered()});
    EXPECT_THROW(run(client->create_thread(101, 4242)), http::HttpError);
    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[0].connection, requests[1].connection);
}

TEST_F(ClientTest, ARefusedConnectionPassesAsTheHttpClientsError) {
    const auto origin = api.origin();
    api.stop();
    FreelancerClient client(origin, shared::FreelancerAccount{TOKEN, std::string("42")}, short_timings());
    try {
        run(client.get_project(7));
        FAIL() << "no failure";
    } catch (const http::HttpError& error) {
        EXPECT_THAT(error.what(), Not(HasSubstr(TOKEN)));
    }
}

// Requests started together each take their own slot: request k goes out no earlier
// than k spacings (or k throttle waits) after the first could.
TEST_F(ClientTest, RequestsStartedTogetherKeepTheirSpacing) {
    using namespace asio::experimental::awaitable_operators;
    auto timings = short_timings();
    timings.request_spacing = 100ms;
    auto client = make_client(timings);
    const auto started = steady_clock::now();
    run([&]() -> task<void> {
        co_await (client->get_project(7) && client->get_project(8) && client->get_project(9) &&
                  client->get_project(10));
    }());
    auto requests = api.requests();
    ASSERT_EQ(requests.size(), 4u);
    std::sort(requests.begin(), requests.end(), [](const auto& a, const auto& b) { return a.received < b.received; });
    for (std::size_t k = 0; k < requests.size(); ++k)
        EXPECT_GE(requests[k].received - started, timings.request_spacing * static_cast<int>(k)) << k;
}

TEST_F(ClientTest, RequestsStartedTogetherUnderALowBudgetEachWaitTheThrottle) {
    using namespace asio::experimental::awaitable_operators;
    api.set_default_answer(with_budget("10"));
    auto client = make_client();
    run(client->get_project(1));
    const auto started = steady_clock::now();
    run([&]() -> task<void> { co_await (client->get_project(7) && client->get_project(8) && client->get_project(9)); }());
    auto requests = api.requests();
    ASSERT_EQ(requests.size(), 4u);
    std::sort(requests.begin() + 1, requests.end(), [](const auto& a, const auto& b) { return a.received < b.received; });
    const auto throttle = short_timings().throttle_second * 6;
    for (std::size_t k = 1; k < requests.size(); ++k)
        EXPECT_GE(requests[k].received - started, throttle * static_cast<int>(k)) << k;
    EXPECT_EQ(messages().size(), 3u);
}

// The spacing counts from when a request was really sent: a request whose pause ran
// long (a busy loop) is followed one whole spacing later, not at once.
TEST_F(ClientTest, TheSpacingCountsFromTheMomentOfSendingNotFromThePlannedSlot) {
    auto timings = short_timings();
    timings.request_spacing = 400ms;
    auto client = make_client(timings);
    run([&]() -> task<void> {
        co_await client->get_project(1);
        // Holds the loop while the next request pauses, so its timer fires long after
        // its planned slot.
        asio::post(loop, [&] { std::this_thread::sleep_for(timings.request_spacing * 3); });
        co_await client->get_project(2);
        co_await client->get_project(3);
    }());
    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_GE(requests[2].received - requests[1].received, timings.request_spacing / 2);
}

// A request cancelled while it waits for its slot gives the slot back: the next one
// goes out one spacing after the last request sent, not after the abandoned slot.
TEST_F(ClientTest, ARequestCancelledInItsPauseGivesItsSlotBack) {
    using namespace asio::experimental::awaitable_operators;
    auto timings = short_timings();
    timings.request_spacing = 4s;
    auto client = make_client(timings);
    run([&]() -> task<void> {
        co_await client->get_project(1);
        co_await (client->get_project(2) || sleep_for(50ms));
        co_await client->get_project(3);
    }());
    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The stand-in stamps arrivals, and the first one arrived a little after it was
    // sent, so the gap between the stamps may fall short of the spacing by that much.
    EXPECT_GE(requests[1].received - requests[0].received, timings.request_spacing * 9 / 10);
    // Behind the abandoned slot it would have waited two spacings.
    EXPECT_LT(requests[1].received - requests[0].received, timings.request_spacing * 3 / 2);
}

}  // namespace
}  // namespace ostrelle::marketplace_api_test
