// The competing-bid analysis on the marketplace stand-in, asking the project-server
// stand-in's bid-intelligence call.
#include <gtest/gtest.h>

#include "bid_worker/bid_analysis.hpp"
#include "runtime/json_encode.hpp"
#include "runtime/text.hpp"
#include "standins/project_server/project_server_standin.hpp"
#include "tests/freelancer_browser/market.hpp"

namespace ostrelle::fbtest {
namespace {

namespace json = boost::json;
using standins::Endpoint;

// Drives the bid analysis end to end: a browser reads a project page on the marketplace, and an
// HTTP client posts the scraped bids to a project server. The fixture starts that server before
// each test and stops it afterwards, while the market is held by reference and outlives the
// fixture. A test prepares the page and the server's answer or fault first, then calls analyze,
// and judges by the returned record, the requests the server kept and the log lines.
class Analysis : public ::testing::Test {
protected:
    Analysis() {
        server.start();
        // The client built in analyze takes its limits from here, so an improve call that is not
        // answered within half a second fails.
        timings.improve_timeout = 500ms;
    }
    ~Analysis() override { server.stop(); }

    // Builds a new client for each call from the addresses of the running server, so the server
    // must be started first. The client is a local that the task uses by reference; that holds
    // because m.run returns the finished analysis before the frame ends.
    bid_worker::BidAnalysis analyze(std::int64_t id, std::optional<std::string> project_id = std::nullopt) {
        bid_worker::ProjectServerClient client(server.api_base(), server.base_url(), "key-123", timings);
        return m.run(bid_worker::analyze_and_improve_bid(*m.browser, client, id, std::move(project_id)));
    }

    Market& m = market();
    standins::ProjectServerStandin server;
    bid_worker::WorkerTimings timings;
    LogCapture logs{"bidder"};
};

// Gives the text as a JSON string with its quotes and escapes, ready to be spliced into an
// expected body.
std::string quoted(const std::string& text) { return ostrelle::json::encode_ascii(json::string(text)); }

TEST_F(Analysis, SendsTheScrapedBidsMemberByMemberAndKeepsTheWholeAnswer) {
    m.show(9100, "");
    // The case changes at character 450 of 500, so a summary cut anywhere would differ from this
    // one. The log line checked below holds just the first 200.
    const std::string summary = std::string(450, 's') + std::string(50, 'S');
    server.set_improved_bid(json::object{{"summary", summary}, {"description", "A sharper bid."}});

    const auto analysis = analyze(9100);

    ASSERT_EQ(analysis.error, "");
    ASSERT_EQ(analysis.competing_bids.size(), 3u);
    const auto requests = server.requests_to(Endpoint::improve);
    ASSERT_EQ(requests.size(), 1u);
    // As the HTTP client writes JSON: ", " and ": " between items, numbers in their
    // shortest round-trip form, everything outside ASCII escaped.
    const auto& bids = analysis.competing_bids;
    // The body is compared as text, so member order and spacing count as well as values: the
    // amount 980 must be written 980.0, while the period stays the integer 3. The raw texts are
    // taken from the result itself.
    const std::string expected =
        R"({"project_id": null, "project_title": "Data pipeline for project 9100", "project_description": "", )"
        R"("competing_bids": [)"
        R"({"username": "alice_dev", "amount": 1250.5, "period": 5, "description": "I have built several ingestion )"
        R"(pipelines like this one and can start today.", "rating": 4.9, "reviews": 87, "raw_text": )" +
        quoted(bids[0].raw_text) +
        R"(}, {"username": "bob_codes", "amount": 980.0, "period": 3, "description": "Clean, tested code with a short )"
        R"(hand-over call at the end.", "rating": 5.0, "reviews": 12, "raw_text": )" +
        quoted(bids[1].raw_text) +
        R"(}, {"username": "carol_w", "amount": 1100.0, "period": 7, "description": "Experienced with the whole )"
        R"(stack; samples on my profile.", "rating": 4.7, "reviews": 203, "raw_text": )" +
        quoted(bids[2].raw_text) + "}]}";
    EXPECT_EQ(requests[0].body, expected);
    EXPECT_EQ(requests[0].header("X-Agent-Key"), "key-123");
    // The comparison above would hold for whatever raw text was scraped, so this ties the first
    // one to its card.
    EXPECT_EQ(bids[0].raw_text.rfind("alice_dev", 0), 0u);

    EXPECT_EQ(analysis.summary, summary);
    EXPECT_EQ(analysis.improved_description, "A sharper bid.");
    EXPECT_TRUE(logs.has("FL#9100: scraped 3 competing bids"));
    EXPECT_TRUE(logs.has("FL#9100: generated improved bid"));
    EXPECT_TRUE(logs.has("  Summary: " + std::string(200, 's')));
    EXPECT_TRUE(logs.has("  Bid: A sharper bid."));
}

TEST_F(Analysis, PassesTheProjectServersIdOn) {
    m.show(9101, "");
    // The answer has no description; that must leave the improved description empty without
    // counting as an error.
    server.set_improved_bid(json::object{{"summary", "S"}});

    const auto analysis = analyze(9101, "p-77");

    EXPECT_EQ(analysis.error, "");
    EXPECT_EQ(analysis.improved_description, "");
    const auto body = json::parse(server.requests_to(Endpoint::improve).at(0).body).as_object();
    EXPECT_EQ(body.at("project_id"), "p-77");
}

TEST_F(Analysis, FailuresEndUpInTheErrorText) {
    auto empty = standins::default_project("9111");
    empty.bids.clear();
    m.site.set_project(empty);
    m.show(9112, "", {"busy_network"});
    m.show(9113, "");
    // The answer comes after 3 s against the limit of 500 ms, so the call for 9113 runs into its
    // time limit.
    server.set_fault(Endpoint::improve, standins::faults::slow(3s, json::object{{"summary", "late"}}));

    const struct {
        std::int64_t id;
        std::string error_prefix;
        std::size_t bids;
        std::string line;
    } cases[] = {
        {9111, "No competing bids found to analyze", 0, "FL#9111: no competing bids found"},
        {9112, "Navigation failed: The page's network traffic did not go quiet", 0, ""},
        {9113, "Intelligence API failed: ", 3, "Bid intelligence failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        LogCapture lines{"bidder"};
        const auto analysis = analyze(c.id);
        EXPECT_EQ(analysis.error.rfind(c.error_prefix, 0), 0u) << analysis.error;
        // Bids scraped before the failure are kept: 9113 returns its 3 bids together with the
        // error.
        EXPECT_EQ(analysis.competing_bids.size(), c.bids);
        EXPECT_EQ(analysis.summary, "");
        EXPECT_EQ(analysis.improved_description, "");
        // An empty line in the table means that the log is not checked for that case.
        if (!c.line.empty()) {
            EXPECT_EQ(lines.starting_with(c.line).size(), 1u);
        }
    }
    // Only the analysis with bids asked the server.
    EXPECT_EQ(server.requests_to(Endpoint::improve).size(), 1u);
}

}  // namespace
}  // namespace ostrelle::fbtest
