// bid_worker_tool probe against the marketplace stand-in, from an instance directory
// of its own: the lists on a full project page and on one without the bid form, the
// three lookups of given selectors, and the refusal while a Firefox holds the profile.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "browser/driver.hpp"
#include "standins/marketplace/marketplace_standin.hpp"
#include "tests/browser/loop_runner.hpp"
#include "tests/e2e/worker_process.hpp"

namespace ostrelle::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// The site and the instance directory are made once and shared by all tests here, so pages,
// recorded requests and the Firefox profile carry over from one test to the next. A test that
// checks requests has to compare with the count it took itself.
class ProbeE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        standins::MarketplaceOptions options;
        // Without a login the probe gets the project pages straight away, on a fresh profile that
        // holds no session.
        options.require_login = false;
        site_ = new standins::MarketplaceStandin(options);
        // Project 501 keeps the full page, and 502 differs from it by the missing bid form alone.
        auto bare = standins::default_project("502");
        bare.variants = {"no_bid_form"};
        site_->set_project(standins::default_project("501"));
        site_->set_project(bare);
        site_->start();
        instance_ = new WorkerProcess;
        instance_->add_program(BID_WORKER_TOOL_EXE);
    }

    static void TearDownTestSuite() {
        // These are plain pointers, so they are deleted by hand, in the reverse order of their
        // making.
        delete instance_;
        delete site_;
    }

    // With the browser's pauses and waits shortened: each list's missing entries would
    // otherwise cost the production two seconds each.
    static WorkerProcess::Finished probe(std::vector<std::string> args) {
        // The arguments are taken by value, so putting the subcommand in front changes this copy
        // and not the caller's list.
        args.insert(args.begin(), "probe");
        return instance_->run("bid_worker_tool", args,
                              {{"HEADLESS", "false"}, {"OSTRELLE_TEST_TIMINGS", QUICK_BROWSER_ONLY_TIMINGS}}, 180s);
    }

    // The lists of a probe's JSON answer, by name.
    static std::map<std::string, json::object> lists_of(const WorkerProcess::Finished& finished) {
        // An ASSERT cannot be used in a function that returns a value. After a failed status the
        // parse below still runs, and throws if the output is not JSON, which ends the test with
        // the tool's errors already reported.
        EXPECT_EQ(finished.status, 0) << finished.errors;
        std::map<std::string, json::object> lists;
        const auto answer = json::parse(finished.output);
        // The answer is kept in a variable because the loop walks an array inside it. Were a name
        // to appear twice, the later list would replace the earlier one.
        for (const auto& list : answer.at("lists").as_array())
            lists[std::string(list.at("name").as_string())] = list.as_object();
        return lists;
    }

    static inline standins::MarketplaceStandin* site_ = nullptr;
    static inline WorkerProcess* instance_ = nullptr;
};

TEST_F(ProbeE2E, ProjectPageShowsTheWinningEntryOfEveryList) {
    const auto lists = lists_of(probe({site_->base_url() + "/projects/501", "--json"}));
    // The index is the winner's place in its list of selectors, counted from zero: 6 for the
    // message input means that six selectors before the plain textarea did not win. Moving or
    // adding selectors in a list changes these numbers.
    const struct {
        const char* list;
        std::int64_t index;
        const char* selector;
        bool visible;
        const char* html_start;
    } expected[] = {
        {"bid amount input", 0, R"(input[name="bidAmount"])", true, "<input"},
        {"bid period input", 0, R"(input[name="bidPeriod"])", true, "<input"},
        {"bid description input", 0, R"(textarea[name="bidDescription"])", true, "<textarea"},
        {"milestone input", 0, R"(input[name*="milestone" i])", true, "<input"},
        {"submit button", 0, R"(button[type="submit"])", true, "<button"},
        {"upgrade cards", 0, "div.BitsListItemHeader", true, "<div"},
        {"chat button", 0, R"(button:has-text("Chat"))", true, "<button"},
        // The chat box is closed: only the bid form's text area shows.
        {"message input", 6, "textarea", true, "<textarea"},
        {"bids tab", 0, R"(a:has-text("Bids"))", true, "<a href=\"#bids\""},
        // The cards sit in the bids tab's panel, which the probe opens as the scrape does.
        {"bid cards", 0, ".BidList .BidItem", true, "<div class=\"BidItem\">"},
        {"bid card username", 0, R"(a[href*="/u/"], a[href*="/users/"], .Username, [class*="username"])", true,
         R"(<a class="Username" href="/u/alice_dev">alice_dev</a>)"},
        {"bid card amount", 0, R"([class*="Amount"], [class*="price"], [class*="bid-amount"])", true,
         R"(<span class="BidAmount">$1,250.50 USD</span>)"},
        {"bid card reviews", 0, R"([class*="Review"], [class*="review"])", true,
         R"(<span class="ReviewCount">(87 reviews)</span>)"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.list);
        // Without this check a missing list would make at() throw, and the test would end without
        // saying plainly what was absent.
        ASSERT_TRUE(lists.contains(e.list));
        const auto& winner = lists.at(e.list).at("winner");
        // The winner is null when no selector of the list matched, and null has no members to look
        // up.
        ASSERT_TRUE(winner.is_object()) << json::serialize(lists.at(e.list));
        EXPECT_EQ(winner.at("index"), e.index);
        EXPECT_EQ(winner.at("selector"), e.selector);
        EXPECT_EQ(winner.at("visible"), e.visible);
        const std::string html(winner.at("html").as_string());
        EXPECT_TRUE(html.starts_with(e.html_start)) << html;
        // The size is counted in bytes. A character takes up to four bytes in UTF-8, so an excerpt
        // of 200 characters may reach 800.
        EXPECT_LE(html.size(), 200u * 4);
    }
    EXPECT_EQ(lists.at("upgrade cards").at("winner").at("count"), 2);
    // The count is the number of elements matched by the winning selector. The page-text path
    // below has to arrive at the same three bids.
    EXPECT_EQ(lists.at("bid cards").at("winner").at("count"), 3);
    // The page-text path that the scrape takes without cards.
    EXPECT_EQ(lists.at("page-text containers").at("winner").at("count"), 3);
    // The lookup tells how a list is searched: the sections over the page, the items inside a
    // section.
    EXPECT_EQ(lists.at("page-text sections").at("lookup"), "query_all");
    EXPECT_EQ(lists.at("page-text items").at("lookup"), "in_section");
    // Nothing of these shows before a bid is sent.
    for (const char* none : {"success indicators", "edit indicators", "payment confirmation (button, else link)"})
        EXPECT_TRUE(lists.at(none).at("winner").is_null()) << none;
    // The pop-ups list carries an array of what was shown in place of a single winner.
    EXPECT_TRUE(lists.at("pop-ups").at("shown").as_array().empty());
}

// Bids that the page loads only once its bids tab is clicked: the probe meets them as
// the scrape does, cards, field rows and page-text lists alike.
TEST_F(ProbeE2E, BidsThatLoadWithTheBidsTabAreFound) {
    // The panel is empty until the click handler fills it, so a probe that did not open the tab
    // would find no card at all. The page is added to the site while it is already running.
    site_->serve_page("/projects/503", R"(<!DOCTYPE html><html><body><h1>Lazy bids</h1>
<nav class="TabsContainer"><a href="#bids" id="tab">Bids (2)</a></nav>
<div id="panel"></div>
<script>
  document.getElementById('tab').addEventListener('click', (event) => {
    event.preventDefault();
    document.getElementById('panel').innerHTML = '<div class="BidList">' +
      '<div class="BidItem"><a class="Username" href="/u/lazy_one">lazy_one</a> <span class="BidAmount">$10</span></div>' +
      '<div class="BidItem"><a class="Username" href="/u/lazy_two">lazy_two</a></div></div>';
  });
</script></body></html>)");
    const auto lists = lists_of(probe({site_->base_url() + "/projects/503", "--json"}));

    const auto& cards = lists.at("bid cards").at("winner");
    ASSERT_TRUE(cards.is_object()) << json::serialize(lists.at("bid cards"));
    EXPECT_EQ(cards.at("count"), 2);
    EXPECT_EQ(cards.at("visible"), true);
    // The winning html is that of the first match, so it holds lazy_one although both cards have a
    // user name.
    EXPECT_NE(lists.at("bid card username").at("winner").at("html").as_string().find("lazy_one"), json::string::npos);
    EXPECT_EQ(lists.at("page-text containers").at("winner").at("count"), 2);
    // Both cards sit in one BidList, hence one section with two items.
    EXPECT_EQ(lists.at("page-text sections").at("winner").at("count"), 1);
    EXPECT_EQ(lists.at("page-text items").at("winner").at("count"), 2);
}

TEST_F(ProbeE2E, PageWithoutTheBidFormShowsTheListsThatFindNothing) {
    // Without --json the probe prints its text form, which the checks below read.
    const auto finished = probe({site_->base_url() + "/projects/502"});
    // A list that finds nothing is a result to print and not a failure, so the status stays 0.
    ASSERT_EQ(finished.status, 0) << finished.errors;
    // The number is the length of the selector list, so adding a selector to it means changing
    // this text too.
    EXPECT_NE(finished.output.find("bid amount input (cascade of 9): NOTHING FOUND"), std::string::npos)
        << finished.output;
    // The text form counts the selectors from one: #1 here is the entry that the JSON form gives
    // as index 0.
    EXPECT_NE(finished.output.find("chat button (cascade of 8):\n  #1 button:has-text(\"Chat\")  visible"),
              std::string::npos)
        << finished.output;
}

TEST_F(ProbeE2E, GivenSelectorsGetTheThreeLookups) {
    // One selector that matches, one that is well formed but matches nothing, and one that cannot
    // be parsed. The answers come back in the order of the arguments.
    const auto finished = probe({site_->base_url() + "/projects/501", "h1", ".no-such-thing", "div[", "--json"});
    ASSERT_EQ(finished.status, 0) << finished.errors;
    const auto selectors = json::parse(finished.output).at("selectors").as_array();
    ASSERT_EQ(selectors.size(), 3u);

    const auto& title = selectors[0].as_object();
    EXPECT_TRUE(title.at("wait").at("html").as_string().starts_with("<h1>"));
    EXPECT_EQ(title.at("query").at("count"), 1);
    EXPECT_EQ(title.at("visible"), true);

    const auto& missing = selectors[1].as_object();
    // With no match the wait ends in an error and gives no html, while the query simply counts 0.
    // Visibility is null and not false, since there is no element to judge.
    EXPECT_TRUE(missing.at("wait").at("html").is_null());
    EXPECT_FALSE(missing.at("wait").at("error").as_string().empty());
    EXPECT_EQ(missing.at("query").at("count"), 0);
    EXPECT_TRUE(missing.at("visible").is_null());

    const auto& malformed = selectors[2].as_object();
    // A malformed selector fails in the query as well, which sets it apart from one that finds
    // nothing. The errors stay inside its entry, and the tool still ends with status 0.
    EXPECT_FALSE(malformed.at("wait").at("error").as_string().empty());
    EXPECT_FALSE(malformed.at("query").at("error").as_string().empty());
}

TEST_F(ProbeE2E, RefusedWhileAFirefoxHoldsTheProfileAndTouchesNothing) {
    // This has to be the very profile that the probe would use from its instance directory; with
    // another one it would not be refused.
    const auto profile = instance_->directory() / "browser_data";
    browser::testing::LoopRunner runner;
    auto driver = runner.run(browser::Driver::start());
    browser::LaunchOptions options;
    options.profile_dir = profile;
    auto context = runner.run(driver->launch_persistent_context(options));
    // Taken once Firefox is up, so that its own launch does not count as a change.
    const auto prefs_written = fs::last_write_time(profile / "user.js");
    // Earlier tests have left requests on the shared site, so the count is compared before and
    // after.
    const auto requests = site_->server().requests().size();

    const auto finished = probe({site_->base_url() + "/projects/501"});
    EXPECT_EQ(finished.status, 4);
    EXPECT_NE(finished.errors.find("is in use by a running Firefox"), std::string::npos) << finished.errors;
    // In the text form the refusal goes to standard error alone; with --json it is also the
    // "error" of the answer on standard output.
    EXPECT_EQ(finished.output, "");
    const auto as_json = probe({site_->base_url() + "/projects/501", "--json"});
    EXPECT_EQ(as_json.status, 4);
    EXPECT_NE(json::parse(as_json.output).at("error").as_string().find("in use by a running Firefox"),
              json::string::npos)
        << as_json.output;
    // The profile's preferences were not rewritten and no page was asked for.
    EXPECT_EQ(fs::last_write_time(profile / "user.js"), prefs_written);
    EXPECT_EQ(site_->server().requests().size(), requests);
    // Firefox has to hold the profile until both probes are over, and the context is closed before
    // its driver stops. The checks above are mostly EXPECTs, so a failed one still lets this
    // clean-up run.
    runner.run(context->close());
    runner.run(driver->stop());
}

}  // namespace
}  // namespace ostrelle::e2e
