// bid_worker_tool api as an operator runs it: the process against the marketplace API
// stand-in, its JSON on standard output, its failures on standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "standins/marketplace_api/marketplace_api_standin.hpp"
#include "tests/e2e/worker_process.hpp"

namespace ostrelle::tool_test {
namespace {

namespace json = boost::json;
using standins::Response;
using ::testing::HasSubstr;

class ApiCommandTest : public ::testing::Test {
protected:
    void SetUp() override { api.start(); }
    void TearDown() override { api.stop(); }

    // Runs the tool with exactly these variables, in a directory of its own (so no .env
    // of ours is read).
    e2e::WorkerProcess::Finished run(const std::vector<std::string>& args) {
        std::vector<std::string> all{"api"};
        all.insert(all.end(), args.begin(), args.end());
        // The base address is given with a slash at its end, while the search test expects a path
        // with a single leading slash, so joining the two is covered as well. User 42 comes back
        // as the bidder_id of a bid and as the first member of a thread query.
        return tool.run("bid_worker_tool", all,
                        {{"FREELANCER_BASE", api.origin() + "/"},
                         {"FREELANCER_API_TOKEN", "operator-token-1"},
                         {"FREELANCER_USER_ID", "42"}},
                        std::chrono::seconds(60));
    }

    standins::MarketplaceApiStandin api;
    e2e::WorkerProcess tool{BID_WORKER_TOOL_EXE};
};

// Wraps a result in the envelope of a successful answer. The search test expects the bare array
// from under "projects" on standard output, so both the envelope and that key have to be taken
// off.
Response success(json::value result) {
    return Response::json(json::object{{"status", "success"}, {"result", std::move(result)}});
}

TEST_F(ApiCommandTest, PrintsTheOperationsResultAsJson) {
    api.script({.response = success(json::object{{"projects", json::array{json::object{{"id", 7}, {"budget", 80.5}}}}})});
    // An option's value may be its own word (--limit 5) or be joined with an equals sign
    // (--min-budget=100), and both forms are used here.
    const auto run_result = run({"search", "data pipeline", "--limit", "5", "--min-budget=100", "--type", "hourly"});
    EXPECT_EQ(run_result.status, 0) << run_result.errors;
    EXPECT_EQ(json::parse(run_result.output), json::parse(R"([{"id": 7, "budget": 80.5}])"));
    const auto request = api.requests().at(0);
    EXPECT_EQ(request.path, "/api/projects/0.1/projects/active/");
    // The comparison is exact, order included: a space becomes %20 and the brackets of
    // project_types[] become %5B%5D. The two detail flags and sort_field come from the tool, not
    // from the arguments.
    EXPECT_EQ(request.raw_query,
              "query=data%20pipeline&limit=5&full_description=true&job_details=true&min_budget=100&"
              "project_types%5B%5D=hourly&sort_field=time_submitted");
    EXPECT_EQ(request.header("Freelancer-OAuth-V1"), "operator-token-1");
}

TEST_F(ApiCommandTest, ThreadPrintsTheIdOrNull) {
    // The answers are used up in order over both runs. The first run gets the empty list and then
    // thread 321; the second gets a thread without an id and prints null.
    api.script({.response = success(json::object{{"threads", json::array()}})});
    api.script({.response = success(json::object{{"thread", json::object{{"id", 321}}}})});
    api.script({.response = success(json::object{{"threads", json::array{json::object{{"owner", 1}}}}})});
    EXPECT_EQ(run({"thread", "101", "4242"}).output, "321\n");
    EXPECT_EQ(run({"thread", "101", "4242"}).output, "null\n");
    EXPECT_EQ(api.requests().at(1).raw_query, "members%5B%5D=42&members%5B%5D=4242&context_type=project&context=101");
}

TEST_F(ApiCommandTest, BidSendsTheDescriptionAndMilestone) {
    const auto run_result = run({"bid", "101", "149.5", "Can start today", "--milestone-percentage", "50"});
    EXPECT_EQ(run_result.status, 0) << run_result.errors;
    // The period was not given, so 1 is the tool's default. Boost.JSON does not treat 50 and 50.0
    // as equal, so the percentage has to be sent as an integer.
    EXPECT_EQ(json::parse(api.requests().at(0).body),
              json::parse(R"({"project_id": 101, "bidder_id": "42", "amount": 149.5, "period": 1,
                              "milestone_percentage": 50, "description": "Can start today"})"));
}

TEST_F(ApiCommandTest, AnApiErrorShowsInTheJsonAndOnStandardErrorWithAFailedStatus) {
    api.script({.response = Response::text("Project not found", 404)});
    const auto run_result = run({"project", "999"});
    EXPECT_EQ(run_result.status, 1);
    EXPECT_EQ(json::parse(run_result.output), json::parse(R"({"error": "Freelancer API error 404: Project not found"})"));
    EXPECT_THAT(run_result.errors, HasSubstr("Freelancer API error 404: Project not found\n"));
}

TEST_F(ApiCommandTest, WrongArgumentsAreRefusedBeforeAnythingIsSent) {
    // 1e999 is beyond the range of a double. 4294967301 is 2^32 + 5 and would turn into a limit of
    // 5 if cut to 32 bits; 4294967316 would turn into 20 percent.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"project", "seven"}, {"bid", "101"}, {"update-bid", "5", "1e999"}, {"search", "x", "--colour", "red"},
             {"teleport"},
             // Counts the client takes as 32-bit numbers are not cut down to fit.
             {"search", "x", "--limit", "4294967301"}, {"bid", "101", "10", "--milestone-percentage=4294967316"}}) {
        const auto run_result = run(args);
        // Status 2 stands for wrong arguments, apart from the 1 of an API error.
        EXPECT_EQ(run_result.status, 2) << args[0];
        EXPECT_THAT(run_result.errors, HasSubstr("bid_worker_tool api")) << args[0];
    }
    EXPECT_TRUE(api.requests().empty());
}

// After "--" every word is an argument: a message or a query may start with "--".
TEST_F(ApiCommandTest, WordsAfterTheDoubleDashAreArgumentsEvenWhenTheyStartWithDashes) {
    api.set_default_answer(success(json::object{}));
    ASSERT_EQ(run({"post", "77", "--", "--urgent-- can you start today?"}).status, 0);
    ASSERT_EQ(run({"search", "--limit", "3", "--", "--verbose"}).status, 0);
    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].raw_query, "message=--urgent--%20can%20you%20start%20today%3F");
    // The --limit before the double dash is still read as an option, while --verbose after it
    // becomes the query. The rest of the string is defaults, so just the start is compared.
    EXPECT_TRUE(requests[1].raw_query.starts_with("query=--verbose&limit=3&")) << requests[1].raw_query;
}

TEST_F(ApiCommandTest, TheHelpSaysThatUpdateBidReplacesTheText) {
    const auto help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.output, HasSubstr("changes a bid's amount and replaces its text"));
}

}  // namespace
}  // namespace ostrelle::tool_test
