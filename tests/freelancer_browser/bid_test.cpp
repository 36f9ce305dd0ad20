// Bid placement against fixture project pages; the checks read what the page received.
#include <signal.h>

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include "tests/freelancer_browser/harness.hpp"

namespace ostrelle::fbtest {
namespace {

using bid_worker::BidResult;
using bid_worker::DEFAULT_MILESTONE_DESCRIPTION;
using bid_worker::FreelancerBrowser;

// Places bids through Firefox on pages served from fixture files and judges each run by the form
// values, payments and decoy submits the site recorded, together with the result, the log lines
// and the screenshots. A test serves its page first, with placeholders such as OUTCOME choosing
// what follows the submit, and then calls place, which clears the old records. The PlaceBid tests
// share one browser and site, so each uses project ids of its own. The last test kills a Firefox
// that it starts for itself.
std::string str(const boost::json::value& v) { return std::string(v.as_string()); }

// Keeps the order in which the page sent the upgrades; a bid without any gives an empty list.
std::vector<std::string> upgrades_of(const boost::json::value& bid) {
    std::vector<std::string> out;
    for (const auto& u : bid.at("upgrades").as_array()) out.push_back(str(u));
    return out;
}

class PlaceBid : public ::testing::Test {
protected:
    // Runs one bid to its end, with the period fixed at 1 and the default milestone text. The
    // upgrade is asked for unless the caller passes false.
    BidResult place(std::int64_t id, double amount, std::string description = "Proposal text",
                    bool sponsored = true) {
        // Tests that loop over cases read bids[0] and expect one record; without the clearing they
        // would read the first case's bid again.
        s.site.clear_records();
        return s.run(s.browser->place_bid(id, amount, 1, std::move(description),
                                          std::string(DEFAULT_MILESTONE_DESCRIPTION), sponsored));
    }
    std::string project(std::int64_t id) const { return "/projects/" + std::to_string(id); }
    // The ASSERT guards the dereferences below it, but it ends just this helper: the calling test
    // goes on after a failure here.
    void expect_shot(const BidResult& result, const std::string& name) const {
        ASSERT_TRUE(result.screenshot.has_value());
        EXPECT_TRUE(is_shot_named(*result.screenshot, name)) << *result.screenshot;
        EXPECT_TRUE(fs::exists(*result.screenshot));
    }

    Shared& s = shared();
    LogCapture logs;
};

TEST_F(PlaceBid, FillsTheFormPicksTheUpgradeAndReportsSuccess) {
    s.site.serve(project(101), "bid_form.html", {{"OUTCOME", "indicator"}, {"ID", "101"}});

    const auto result = place(101, 149.99, "Hello, I can do this");

    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.error, "");
    expect_shot(result, "bid_101_success");
    const auto bids = s.site.records("bid");
    ASSERT_EQ(bids.size(), 1u) << "submitted once, through the confirm dialog";
    // The amount is cut, not rounded: 149.99 reaches the page as 149, while the log line below
    // still gives 149.99.
    EXPECT_EQ(str(bids[0].at("amount")), "149");
    EXPECT_EQ(str(bids[0].at("period")), "1");
    EXPECT_EQ(str(bids[0].at("description")), "Hello, I can do this");
    EXPECT_EQ(str(bids[0].at("milestone")), DEFAULT_MILESTONE_DESCRIPTION);
    EXPECT_EQ(upgrades_of(bids[0]), std::vector<std::string>{"sponsored"});
    EXPECT_TRUE(s.site.records("decoy").empty()) << "the hidden submit button of another form is skipped";
    EXPECT_EQ(shots_named(s.settings().SCREENSHOT_DIR, "bid_101_prefill").size(), 1u);

    const auto lines = logs.messages();
    const std::vector<std::string> expected = {
        "Opening " + s.site.base_url() + "/projects/101",
        "Set amount: 149.99",
        "Set period: 1",
        "Set description",
        "Set milestone description",
        "Clicked SPONSORED upgrade card",
        "Clicked submit",
        "Bid placed successfully on FL#101",
    };
    // Keeps the expected lines in the order they were logged. Other lines in between do no harm,
    // but a missing, repeated or swapped step makes the two lists differ.
    std::vector<std::string> seen;
    for (const auto& line : lines)
        if (std::find(expected.begin(), expected.end(), line) != expected.end()) seen.push_back(line);
    EXPECT_EQ(seen, expected);
}

TEST_F(PlaceBid, TypesTheWholeNumberPartOfTheAmountAndLeavesTheUpgradeWhenNotAsked) {
    s.site.serve(project(102), "bid_form.html", {{"OUTCOME", "indicator"}, {"ID", "102"}});
    // An amount below one is typed as 0 and still submitted. The log gives the amount as it was
    // asked for, without a decimal part when there is none.
    const struct {
        double amount;
        const char* typed;
        const char* logged;
    } cases[] = {{150.0, "150", "Set amount: 150"}, {0.5, "0", "Set amount: 0.5"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.amount);
        // A capture for each case, so the check that no upgrade was clicked covers this call
        // alone.
        LogCapture lines;
        const auto result = place(102, c.amount, "x", /*sponsored=*/false);
        EXPECT_TRUE(result.success) << result.error;
        const auto bids = s.site.records("bid");
        ASSERT_EQ(bids.size(), 1u);
        EXPECT_EQ(str(bids[0].at("amount")), c.typed);
        EXPECT_TRUE(upgrades_of(bids[0]).empty());
        EXPECT_TRUE(lines.has(c.logged));
        EXPECT_TRUE(lines.starting_with("Clicked SPONSORED").empty());
    }
}

TEST_F(PlaceBid, TypesAtMost5000CharactersOfTheDescription) {
    s.site.serve(project(103), "bid_form.html", {{"OUTCOME", "indicator"}, {"ID", "103"}});
    const std::string kept = std::string(4999, 'a') + "\u00e9";  // the 5000th character takes two bytes
    // The first text has 5006 characters, of which the last 6 must go. A cut at 5000 bytes would
    // fall inside the two-byte character and leave a broken one at the end.
    const struct {
        std::string description;
        std::string typed;
    } cases[] = {{kept + "\u20ac tail", kept}, {"", ""}};  // an empty text empties the pre-filled field
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description.size());
        const auto result = place(103, 80, c.description, false);
        EXPECT_TRUE(result.success) << result.error;
        const auto bids = s.site.records("bid");
        ASSERT_EQ(bids.size(), 1u);
        EXPECT_EQ(str(bids[0].at("description")), c.typed);
    }
}

TEST_F(PlaceBid, FindsFieldsByLaterEntriesAndTheUpgradeByItsLabel) {
    s.site.serve(project(104), "bid_form_late.html", {{"OUTCOME", "indicator"}, {"ID", "104"}});

    const auto result = place(104, 75, "Late form proposal");

    EXPECT_TRUE(result.success) << result.error;
    const auto bids = s.site.records("bid");
    ASSERT_EQ(bids.size(), 1u);
    EXPECT_EQ(str(bids[0].at("amount")), "75");
    EXPECT_EQ(str(bids[0].at("period")), "1");
    EXPECT_EQ(str(bids[0].at("description")), "Late form proposal");
    EXPECT_EQ(str(bids[0].at("milestone")), DEFAULT_MILESTONE_DESCRIPTION);
    EXPECT_EQ(upgrades_of(bids[0]), std::vector<std::string>{"sponsored"});
    // The recorded bid looks the same whichever way the upgrade was found; this line shows that it
    // was found by its text.
    EXPECT_TRUE(logs.has("Clicked SPONSORED via text fallback"));
}

TEST_F(PlaceBid, JudgesTheOutcomeFromThePage) {
    // A null line leaves the log unchecked. An error text shown by the page is passed on as it
    // stands; an outcome that gives no verdict counts as a failure with the fixed text.
    const struct {
        const char* outcome;
        bool success;
        const char* error;
        const char* line;
    } cases[] = {
        {"indicator", true, "", nullptr},
        {"form_gone", true, "", "No bid form found \u2014 bid appears placed"},
        {"edit", true, "", nullptr},
        {"error", false, "Your bid is below the minimum", "Bid failed on FL#110: Your bid is below the minimum"},
        {"error_empty_first", false, "Unknown error after submit", nullptr},
        {"indicator_longer", false, "Unknown error after submit", nullptr},  // the quoted indicator is the whole text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        LogCapture lines;
        // The same address is served anew in each round, so a case gets the page with its own
        // outcome.
        s.site.serve(project(110), "bid_form.html", {{"OUTCOME", c.outcome}, {"ID", "110"}});
        const auto result = place(110, 50, "x", false);
        EXPECT_EQ(result.success, c.success);
        EXPECT_EQ(result.error, c.error);
        // A refused bid leaves a screenshot too, under the error name.
        expect_shot(result, c.success ? "bid_110_success" : "bid_110_error");
        if (c.line) {
            EXPECT_TRUE(lines.has(c.line));
        }
    }
}

// A success whose screenshot cannot be written stays a success; the record carries
// the failure's text and the exception screenshot taken instead. Dangling links in
// place of the success shot's names for the next few seconds (set up when the page
// is judged a success) make just that file fail.
TEST_F(PlaceBid, AFailedSuccessScreenshotLeavesTheSuccessAndTheExceptionShot) {
    s.site.serve(project(111), "bid_form.html", {{"OUTCOME", "form_gone"}, {"ID", "111"}});
    const auto dir = s.settings().SCREENSHOT_DIR;
    // The line it waits for is logged between the verdict and the screenshot, so the links are in
    // place when the file is about to be written.
    const int observer = log::add_observer([&](const log::Record& record) {
        if (record.message.rfind("No bid form found", 0) != 0) return;
        const auto now = std::chrono::system_clock::now();
        // The file name carries the second in which the shot is taken. Links for the current
        // second and the next four still catch a shot taken, say, three seconds after the verdict.
        for (int ahead = 0; ahead < 5; ++ahead) {
            const auto when = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(ahead));
            // This has to match the browser's own file name exactly, UTC time included; with any
            // difference the shot would be written normally and nothing would fail.
            const auto name = fmt::format("{:%Y%m%d_%H%M%S}_bid_111_success.png", fmt::gmtime(when));
            // Writing through the link fails because the target's folder does not exist. The
            // screenshot folder itself stays writable, which the exception shot needs.
            fs::create_symlink("/nonexistent-folder/shot.png", dir / name);
        }
    });
    const auto result = place(111, 50, "x", false);
    // The observer holds dir by reference, so it has to go before the test's locals do.
    log::remove_observer(observer);

    EXPECT_TRUE(result.success);
    // Success and a non-empty error occur together here, so the error text alone does not tell
    // whether a bid failed.
    EXPECT_NE(result.error.find("Cannot write the screenshot"), std::string::npos) << result.error;
    expect_shot(result, "bid_111_exception");
    // The folder is shared with the other tests, so the links are cleared away. symlink_status
    // looks at the link itself, where status would follow it to the missing target.
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (fs::is_symlink(entry.symlink_status())) fs::remove(entry.path());
    }
}

TEST_F(PlaceBid, ConfirmsThePaymentPageOnlyThroughAVisibleControl) {
    const struct {
        const char* variant;
        std::optional<std::string> paid_via;
        bool success;
    } cases[] = {
        {"button", "button", true},
        {"link", "a", true},
        {"hidden_button_link", std::nullopt, false},  // a hidden button ends the step: the link is not tried
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        LogCapture lines;
        // Submitting this form leads on to the payment address, so both pages have to be served
        // before the bid is placed.
        s.site.serve(project(120), "bid_form.html", {{"OUTCOME", "payment"}, {"ID", "120"}});
        s.site.serve("/payment/120", "payment.html", {{"PAYMENT", c.variant}});
        const auto result = place(120, 60);
        EXPECT_EQ(result.success, c.success) << result.error;
        const auto payments = s.site.records("paid");
        // Stops the test before payments[0] is read from an empty list.
        ASSERT_EQ(payments.size(), c.paid_via ? 1u : 0u);
        if (c.paid_via) {
            EXPECT_EQ(str(payments[0].at("via")), *c.paid_via);
            EXPECT_TRUE(lines.has("Clicked 'Confirm and pay' for sponsored upgrade"));
        } else {
            // Without the payment the whole bid is reported as failed, although its form was
            // submitted.
            EXPECT_EQ(result.error, "Unknown error after submit");
        }
    }
}

TEST_F(PlaceBid, GivesUpWithTheFixedTextsAndTheirScreenshots) {
    // The login address shows the same fixture as project 202, so the different error for 201 has
    // to come from the address reached, not from the page's content.
    s.site.serve("/login", "no_form.html");
    s.site.redirect(project(201), "/login?next=/projects/201");
    s.site.serve(project(202), "no_form.html");
    s.site.serve(project(203), "no_submit.html");
    s.site.serve(project(204), "never_quiet.html");
    const struct {
        std::int64_t id;
        std::optional<std::string> error;  // nullopt: the failure's own text
        const char* shot;
    } cases[] = {
        {201, "Session expired", "bid_201_login"},
        {202, "Could not find bid amount input", "bid_202_no_form"},
        {203, "Could not find submit button", "bid_203_no_submit"},
        {204, std::nullopt, "bid_204_exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        LogCapture lines;
        const auto result = place(c.id, 100);
        EXPECT_FALSE(result.success);
        if (c.error) {
            EXPECT_EQ(result.error, *c.error);
        } else {
            // The wording for 204 comes from the failed page load, so the test asks just that
            // there is one and that the log line repeats it.
            EXPECT_FALSE(result.error.empty());
            EXPECT_TRUE(lines.has("Exception placing bid on FL#204: " + result.error));
        }
        expect_shot(result, c.shot);
        // In none of these cases may a form reach the site, even for 203, where the search for the
        // submit button comes last.
        EXPECT_TRUE(s.site.records("bid").empty());
    }
}

// Uses a browser with folders of its own, since killing the shared one would break the other
// tests. The operations then meet the dead browser in different ways: placing a bid throws, the
// login check answers false, and sending a message puts the failure in its result.
TEST(BrowserDeath, EveryOperationEndsPromptlyAfterFirefoxDies) {
    auto& s = shared();
    const auto root = s.root / "dying";
    bid_worker::BrowserSettings settings{root / "screenshots", root / "browser_data", s.site.base_url(), true};
    bid_worker::create_browser_directories(settings);
    FreelancerBrowser browser(settings, short_timings());
    s.run(browser.start());
    // The process id has to be read while the browser is running, after start.
    const auto firefox = bid_worker::FreelancerBrowserProbe::context(browser).browser_pid();
    s.site.serve("/projects/301", "bid_form.html", {{"OUTCOME", "indicator"}, {"ID", "301"}});
    s.run(browser.page().go_to(s.site.base_url() + "/projects/301", 10s));
    // SIGKILL cannot be caught, so Firefox gets no chance to close its connection in order. If the
    // signal failed, the rest would run against a live browser, hence the ASSERT.
    ASSERT_EQ(::kill(firefox, SIGKILL), 0);

    // Time limits guard against a hang only; the operations end as soon as they notice.
    bool bid_failed = false;
    // A returned result is checked for a false success, but the flag below still demands the
    // exception.
    try {
        const auto result = s.run(with_timeout(browser.place_bid(301, 10, 1, "x"), 60s, "place_bid hung"));
        EXPECT_FALSE(result.success);
    } catch (const browser::DriverError&) {
        bid_failed = true;  // the exception screenshot could not be taken either
    }
    EXPECT_TRUE(bid_failed);
    EXPECT_FALSE(s.run(with_timeout(browser.check_login(), 60s, "check_login hung")));
    const auto message = s.run(with_timeout(browser.send_project_message(301, "hi"), 60s, "message hung"));
    EXPECT_EQ(message.error.rfind("Navigation failed: ", 0), 0u) << message.error;
    try {
        s.run(with_timeout(browser.stop(), 60s, "stop hung"));
    } catch (const browser::DriverError&) {
        // Closing a browser that is gone may report it; it must not hang.
    }
}

}  // namespace
}  // namespace ostrelle::fbtest
