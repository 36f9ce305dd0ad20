// The operations of the marketplace API client: what each sends, what it gives, the
// retry policy and get_or_create_thread's rules.
#include <functional>
#include <ostream>

#include "runtime/json_encode.hpp"
#include "shared/settings/config.hpp"
#include "tests/marketplace_api/client_fixture.hpp"

namespace ostrelle::marketplace_api_test {
namespace {

using shared::FreelancerAPIError;
using shared::RetriesExhaustedError;
using Operation = std::function<task<json::value>(FreelancerClient&)>;

// One call and the request it must produce. Parameters the client puts in the URL belong in query
// even for a POST, as with create_thread and post_message, and body then has no value, which
// stands for an empty one.
struct SentCase {
    std::string name;
    Operation operation;
    std::string method;
    std::string path;
    std::string query;                   // as sent
    std::optional<json::object> body;    // members in the order sent
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SentCase; a failing row is then shown by its name.
void PrintTo(const SentCase& c, std::ostream* out) { *out << c.name; }

std::string intro() { return std::string(shared::BID_INTRO); }

// json::object keeps insertion order, which must match the client's because the encoded texts are
// compared. amount is a double so that a bid of 80 is expected as 80.0.
json::object bid_body(json::value bidder, double amount, int milestone, const std::string& text) {
    return json::object{{"project_id", 101}, {"bidder_id", std::move(bidder)}, {"amount", amount},
                        {"period", 1},       {"milestone_percentage", milestone}, {"description", text}};
}

// The value "a&b=c" must go out as a%26b%3Dc, or it would split into a second parameter. A minimum
// budget of 50 has no decimals in a query, while a bid of 80 is 80.0 in a body. A missing and an
// empty bid text both give the intro, and the milestone percentage is 20 unless given.
std::vector<SentCase> sent_cases() {
    const std::string bids = "/api/projects/0.1/bids/";
    return {
        {"search_defaults", [](auto& c) { return c.search_projects("python scraper"); }, "GET",
         "/api/projects/0.1/projects/active/",
         "query=python%20scraper&limit=20&full_description=true&job_details=true&min_budget=50&"
         "project_types%5B%5D=fixed&sort_field=time_submitted",
         {}},
        {"search_given", [](auto& c) { return c.search_projects("a&b=c", 5, 120.5, "hourly"); }, "GET",
         "/api/projects/0.1/projects/active/",
         "query=a%26b%3Dc&limit=5&full_description=true&job_details=true&min_budget=120.5&"
         "project_types%5B%5D=hourly&sort_field=time_submitted",
         {}},
        {"get_project", [](auto& c) { return c.get_project(7); }, "GET", "/api/projects/0.1/projects/7/",
         "full_description=true&attachment_details=true&job_details=true", {}},
        {"create_thread", [](auto& c) { return c.create_thread(101, 4242); }, "POST", "/api/messages/0.1/threads/",
         "members%5B%5D=42&members%5B%5D=4242&context_type=project&context=101", {}},
        {"post_message", [](auto& c) { return c.post_message(55, "Grüße & thanks = 100%? ✓"); }, "POST",
         "/api/messages/0.1/threads/55/messages/",
         "message=Gr%C3%BC%C3%9Fe%20%26%20thanks%20%3D%20100%25%3F%20%E2%9C%93", {}},
        {"place_bid_text", [](auto& c) { return c.place_bid(101, 80.5, "My offer", 30); }, "POST", bids, "",
         bid_body("42", 80.5, 30, "My offer")},
        {"place_bid_empty_text", [](auto& c) { return c.place_bid(101, 80, ""); }, "POST", bids, "",
         bid_body("42", 80.0, 20, intro())},
        {"place_bid_no_text", [](auto& c) { return c.place_bid(101, 99.99); }, "POST", bids, "",
         bid_body("42", 99.99, 20, intro())},
        {"update_bid", [](auto& c) { return c.update_bid(9001, 150); }, "PUT", "/api/projects/0.1/bids/9001/", "",
         json::object{{"amount", 150.0}, {"period", 1}, {"description", intro()}}},
        {"get_bids", [](auto& c) { return c.get_bids(101); }, "GET", bids, "projects%5B%5D=101&limit=100", {}},
        {"get_my_bids", [](auto& c) { return c.get_my_bids(); }, "GET", bids, "bidders%5B%5D=42&limit=100", {}},
        {"get_messages", [](auto& c) { return c.get_messages(55); }, "GET", "/api/messages/0.1/messages/",
         "threads%5B%5D=55&limit=100", {}},
        {"get_awarded_projects", [](auto& c) { return c.get_awarded_projects(); }, "GET",
         "/api/projects/0.1/projects/", "owners%5B%5D=42&project_statuses%5B%5D=active&limit=50", {}},
        {"get_or_create_thread_lookup", [](auto& c) { return c.get_or_create_thread(101, 4242); }, "GET",
         "/api/messages/0.1/threads/", "context_type=project&context=101&limit=1", {}},
    };
}

class SentTest : public ClientTest, public ::testing::WithParamInterface<SentCase> {};

TEST_P(SentTest, SendsItsMethodPathQueryBodyAndHeaders) {
    const auto& row = GetParam();
    auto client = make_client();
    run(row.operation(*client));
    // Only the first request is compared, since get_or_create_thread may go on to create a thread
    // after its look-up.
    const auto request = api.requests().at(0);
    EXPECT_EQ(request.method, row.method);
    EXPECT_EQ(request.path, row.path);
    EXPECT_EQ(request.raw_query, row.query);
    // The body's text, with its member order and number forms ("80.0", not "8E1").
    EXPECT_EQ(request.body, row.body ? ostrelle::json::encode_ascii(*row.body) : "");
    EXPECT_EQ(request.header("Freelancer-OAuth-V1"), TOKEN);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
}

INSTANTIATE_TEST_SUITE_P(Operations, SentTest, ::testing::ValuesIn(sent_cases()),
                         [](const auto& info) { return info.param.name; });

// The id keeps its type on the way out: the integer 0 must appear in the body as a number, whereas
// the usual account sends "42" as text. In a query the two forms look alike.
TEST_F(ClientTest, AnUnconfiguredUserIsTheNumberZero) {
    auto client = make_client(short_timings(), std::int64_t{0});
    run(client->place_bid(101, 80.5, "x"));
    run(client->create_thread(101, 4242));
    const auto requests = api.requests();
    EXPECT_EQ(json::parse(requests[0].body).at("bidder_id"), 0);
    EXPECT_EQ(requests[1].raw_query, "members%5B%5D=0&members%5B%5D=4242&context_type=project&context=101");
}

// Scripted answers are used up in the order they were added, one for each request, so the four
// scripts pair with the four calls below. The null result meets get_my_bids, which must give []
// and not null or a failure.
TEST_F(ClientTest, ListsTakeTheirMemberOrGiveAnEmptyList) {
    api.script({.response = success(json::object{{"bids", json::array{1}}})});
    api.script({.response = success(nullptr)});
    api.script({.response = success(json::object{{"messages", json::array{"hi"}}})});
    api.script({.response = success(json::object{{"projects", json::array{3}}})});
    auto client = make_client();
    EXPECT_EQ(run(client->get_bids(1)), (json::array{1}));
    EXPECT_EQ(run(client->get_my_bids()), json::array());
    EXPECT_EQ(run(client->get_messages(1)), (json::array{"hi"}));
    EXPECT_EQ(run(client->get_awarded_projects()), (json::array{3}));
}

// One second is doubled for each earlier attempt and then held within the limits: attempt 1 gives
// 1 s, raised to 2; attempt 4 gives 8 s; attempt 6 gives 32 s, lowered to 30.
TEST(RetryWait, DoublesFromOneSecondHeldWithinTwoAndThirty) {
    const shared::FreelancerTimings production;
    std::vector<long long> waits;
    for (int attempt = 1; attempt <= 7; ++attempt) waits.push_back(shared::retry_wait(attempt, production).count());
    EXPECT_EQ(waits, (std::vector<long long>{2000, 2000, 4000, 8000, 16000, 30000, 30000}));
}

TEST_F(ClientTest, TwoServerErrorsThenSuccessWaitTwiceTheShortestRetryWait) {
    api.script({.response = Response::text("first", 500)});
    api.script({.response = Response::text("second", 503)});
    api.script({.response = success(json::object{{"id", 7}})});
    auto client = make_client();
    EXPECT_EQ(run(client->get_project(7)), (json::object{{"id", 7}}));
    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), 3u);
    // With the short timings the two waits come out as 20 and 40 ms, both raised to 60. The
    // ordinary spacing is 40 ms, so this bound tells a retry wait from mere spacing.
    EXPECT_GE(requests[1].received - requests[0].received, short_timings().retry_wait_min);
    EXPECT_GE(requests[2].received - requests[1].received, short_timings().retry_wait_min);
}

// The answers differ in status and text, which shows that the error kept is the last attempt's.
// Three requests are the limit, the first one included.
TEST_F(ClientTest, ThreeServerErrorsGiveUpCarryingTheThird) {
    api.script({.response = Response::text("first", 500)});
    api.script({.response = Response::text("second", 502)});
    api.script({.response = Response::text("third", 504)});
    auto client = make_client();
    try {
        run(client->get_project(7));
        FAIL() << "no failure";
    } catch (const RetriesExhaustedError& error) {
        EXPECT_EQ(error.last_error().status_code(), 504);
        EXPECT_EQ(error.last_error().message(), "third");
        EXPECT_THAT(error.what(), ::testing::HasSubstr("Freelancer API error 504: third"));
    }
    EXPECT_EQ(api.requests().size(), 3u);
}

TEST_F(ClientTest, ClientErrorsAndErrorBodiesAreNotRetried) {
    api.script({.response = Response::text("forbidden", 403)});
    for (int i = 0; i < 3; ++i)
        api.script({.response = Response::json(json::object{{"status", "error"}, {"message", "nope"}}, 500)});
    auto client = make_client();
    EXPECT_THROW(run(client->get_project(7)), FreelancerAPIError);
    EXPECT_EQ(api.requests().size(), 1u);
    // A 500 is a server error whatever its body says.
    EXPECT_THROW(run(client->get_project(7)), RetriesExhaustedError);
}

const std::string THREADS = "/api/messages/0.1/threads/";

struct ThreadCase {
    std::string name;
    std::vector<Response> answers;  // in order: the look-up, then the creations
    // As JSON text the number 77 and the quoted "t-5" stay distinct, and a thread without an id
    // reads null.
    std::string expected;           // the id as JSON, or the failure's type
    std::vector<std::string> sent;  // the methods in order
};

void PrintTo(const ThreadCase& c, std::ostream* out) { *out << c.name; }

class ThreadTest : public ClientTest, public ::testing::WithParamInterface<ThreadCase> {};

// Each ending, value or exception, becomes one text, so a single comparison covers both. The list
// of methods then shows whether a creation followed the look-up and how often it was sent.
TEST_P(ThreadTest, FindsOrCreatesTheThread) {
    const auto& row = GetParam();
    for (const auto& answer : row.answers) api.script({.response = answer});
    auto client = make_client();
    std::string outcome;
    try {
        outcome = json::serialize(run(client->get_or_create_thread(101, 4242)));
    } catch (const RetriesExhaustedError&) {
        outcome = "RetriesExhaustedError";
    } catch (const FreelancerAPIError&) {
        outcome = "FreelancerAPIError";
    }
    EXPECT_EQ(outcome, row.expected);
    std::vector<std::string> sent;
    for (const auto& request : api.requests()) {
        EXPECT_EQ(request.path, THREADS);
        sent.push_back(request.method);
    }
    EXPECT_EQ(sent, row.sent);
}

// threads({}) is an answer with an empty list: the look-up worked but found no thread.
json::value threads(json::array list) { return json::object{{"threads", std::move(list)}}; }

// The id inside "thread" wins unless it is 0 or "thread" is null; then the element's own id
// counts, and an element with neither gives null without a creation. An empty list leads to a
// creation, and so does a look-up answered with 403, 429 or 500. The look-up is not retried: a
// single 500 is followed by the POST. The creation is: a 400 ends it after one request, 500s after
// three. Its id may stand inside "thread" (9) or directly in the result (11).
INSTANTIATE_TEST_SUITE_P(
    Rows, ThreadTest,
    ::testing::Values(
        ThreadCase{"id_inside_thread",
                   {success(threads({json::object{{"id", 5}, {"thread", json::object{{"id", 77}}}}}))},
                   "77",
                   {"GET"}},
        ThreadCase{"zero_inside_thread_gives_own_id",
                   {success(threads({json::object{{"id", 5}, {"thread", json::object{{"id", 0}}}}}))},
                   "5",
                   {"GET"}},
        ThreadCase{"null_thread_gives_own_id", {success(threads({json::object{{"id", "t-5"}, {"thread", nullptr}}}))},
                   "\"t-5\"",
                   {"GET"}},
        ThreadCase{"element_without_id", {success(threads({json::object{{"owner", 1}}}))}, "null", {"GET"}},
        ThreadCase{"none_found_creates",
                   {success(threads({})), success(json::object{{"thread", json::object{{"id", 9}}}})},
                   "9",
                   {"GET", "POST"}},
        ThreadCase{"forbidden_look_up_creates",
                   {Response::text("forbidden", 403), success(json::object{{"id", 11}})},
                   "11",
                   {"GET", "POST"}},
        ThreadCase{"rate_limited_look_up_creates",
                   {Response::text("slow", 429), success(json::object{{"id", 12}})},
                   "12",
                   {"GET", "POST"}},
        ThreadCase{"failed_look_up_creates_once",
                   {Response::text("down", 500), success(json::object{{"id", 13}})},
                   "13",
                   {"GET", "POST"}},
        ThreadCase{"creation_without_id", {success(threads({})), success(json::object{{"ok", true}})}, "null",
                   {"GET", "POST"}},
        ThreadCase{"creation_refused", {success(threads({})), Response::text("no", 400)}, "FreelancerAPIError",
                   {"GET", "POST"}},
        ThreadCase{"creation_failing_is_sent_three_times",
                   {success(threads({})), Response::text("a", 500), Response::text("b", 500),
                    Response::text("c", 500)},
                   "RetriesExhaustedError",
                   {"GET", "POST", "POST", "POST"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ostrelle::marketplace_api_test
