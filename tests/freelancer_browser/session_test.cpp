// The browser session: start/stop, login test, pop-ups, screenshots, the cascade,
// dialogs.
#include <fstream>

#include <gtest/gtest.h>

#include "tests/freelancer_browser/harness.hpp"

namespace ostrelle::fbtest {
namespace {

using bid_worker::FreelancerBrowser;
using bid_worker::FreelancerBrowserProbe;

TEST(CheckLogin, ValidSessionGivesTrue) {
    auto& s = shared();
    LogCapture logs;
    s.site.serve("/dashboard", "no_form.html");
    EXPECT_TRUE(s.run(s.browser->check_login()));
    EXPECT_TRUE(logs.has("Session valid"));
}

// Each target serves no_form.html, the page that passes as a valid session above, so the address
// alone has to give the expired login away. The word stands in a path, in a path in capitals and
// only in a query (/auth?step=Login), so the check must ignore case and read the whole address.
TEST(CheckLogin, RedirectToALoginAddressGivesFalseWithAScreenshot) {
    auto& s = shared();
    const char* locations[] = {"/login?next=/dashboard", "/Account/LOGIN", "/auth?step=Login"};
    s.site.serve("/login", "no_form.html");
    s.site.serve("/Account/LOGIN", "no_form.html");
    s.site.serve("/auth", "no_form.html");
    for (const auto* location : locations) {
        SCOPED_TRACE(location);
        LogCapture logs;
        // The directory keeps the shots of earlier rounds, so only its growth by one says anything
        // about this check.
        const auto shots_before = shots_named(s.settings().SCREENSHOT_DIR, "login_required").size();
        s.site.redirect("/dashboard", location);
        EXPECT_FALSE(s.run(s.browser->check_login()));
        const auto lines = logs.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front().message, "Session expired \u2014 need to re-login");
        EXPECT_EQ(lines.front().level, log::Level::error);
        EXPECT_EQ(shots_named(s.settings().SCREENSHOT_DIR, "login_required").size(), shots_before + 1);
    }
}

// A dashboard that fails to load is told apart from an expired session: the answer is false too,
// but the log carries the cause and no login_required shot is taken.
TEST(CheckLogin, DashboardThatNeverGoesQuietFailsWithoutAScreenshot) {
    auto& s = shared();
    LogCapture logs;
    s.site.serve("/dashboard", "never_quiet.html");
    const auto shots_before = shots_named(s.settings().SCREENSHOT_DIR, "login_required").size();
    EXPECT_FALSE(s.run(s.browser->check_login()));
    const auto failures = logs.starting_with("Login check failed: ");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_GT(failures.front().size(), std::string("Login check failed: ").size()) << "carries the failure's text";
    EXPECT_EQ(shots_named(s.settings().SCREENSHOT_DIR, "login_required").size(), shots_before);
}

// One call goes on after its first hit, so several pop-ups are closed in a single pass, with one
// log line for each click.
TEST(DismissPopups, ClicksEveryVisibleListedPopupInListOrder) {
    auto& s = shared();
    s.site.serve("/popups", "popups.html");
    s.run(s.browser->page().go_to(s.site.base_url() + "/popups", 10s));
    // Cleared once the page is open, so the clicks read below come from dismiss_popups alone.
    s.site.clear_records();
    LogCapture logs;

    s.run(s.browser->dismiss_popups());

    // The hidden Continue button stays; "OK" also matches the Bookmark button.
    const auto clicks = s.site.wait_records("click", 3);
    std::vector<std::string> names;
    for (const auto& click : clicks) names.emplace_back(click.at("name").as_string());
    // The text selector matches part of a label in any letter case, and "Bookmark" contains "ok".
    EXPECT_EQ(names, (std::vector<std::string>{"accept", "bookmark", "popup-close"}));
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                   R"(Dismissed popup via: button:has-text("Accept"))",
                                   R"(Dismissed popup via: button:has-text("OK"))",
                                   "Dismissed popup via: .popup-close",
                               }));
}

// Entries are tried one after another; one whose element is missing or hidden uses up cascade_wait
// before the next gets its turn.
TEST(TrySelectors, GivesTheFirstEntryThatFindsAVisibleElement) {
    auto& s = shared();
    s.site.serve("/popups", "popups.html");
    s.run(s.browser->page().go_to(s.site.base_url() + "/popups", 10s));
    const auto wait = short_timings().cascade_wait;

    // at_least is only a lower bound, so 0ms asks nothing about time. In the last row a missing
    // and a hidden entry each cost a full wait, hence 2 * wait.
    const struct {
        std::vector<std::string> selectors;
        std::optional<std::string> found;  // inner text of the element given
        std::chrono::milliseconds at_least;
    } cases[] = {
        {{R"([data-name="continue"])", R"([data-name="bookmark"])"}, "Bookmark", wait},  // hidden entry costs its wait
        {{}, std::nullopt, 0ms},
        {{"button[[", R"([data-name="accept"])"}, "Accept all cookies", 0ms},  // malformed counts as not found
        {{"button[["}, std::nullopt, 0ms},
        {{".missing", R"([data-name="continue"])"}, std::nullopt, 2 * wait},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.selectors));
        const auto started = std::chrono::steady_clock::now();
        auto element = s.run(FreelancerBrowserProbe::try_selectors(*s.browser, c.selectors));
        EXPECT_GE(std::chrono::steady_clock::now() - started, c.at_least);
        // Fatal on a mismatch, so *c.found below is read only when it holds a text.
        ASSERT_EQ(element.has_value(), c.found.has_value());
        if (element) {
            EXPECT_EQ(s.run(element->inner_text()), *c.found);
        }
    }
}

TEST(Screenshot, WritesAFullPagePngNamedWithTheUtcTime) {
    auto& s = shared();
    s.site.serve("/tall", "bid_form.html", {{"OUTCOME", "indicator"}, {"ID", "1"}});
    s.run(s.browser->page().go_to(s.site.base_url() + "/tall", 10s));
    LogCapture logs;

    const auto path = s.run(FreelancerBrowserProbe::screenshot(*s.browser, "probe"));

    ASSERT_TRUE(path.has_value());
    const auto file = fs::path(*path);
    EXPECT_EQ(file.parent_path(), s.settings().SCREENSHOT_DIR);
    // "%Y%m%d_%H%M%S_probe.png"
    const auto name = file.filename().string();
    // 15 is 8 date digits, an underscore and 6 time digits, which puts that underscore at index 8.
    ASSERT_EQ(name.size(), 15u + std::string("_probe.png").size());
    EXPECT_TRUE(ends_with(name, "_probe.png"));
    EXPECT_EQ(name[8], '_');
    std::ifstream png(file, std::ios::binary);
    char signature[8] = {};
    png.read(signature, 8);
    EXPECT_EQ(std::string(signature + 1, 3), "PNG");
    EXPECT_TRUE(logs.has("Screenshot saved: " + *path));

    // Both shots can fall within one second, where time stamp and label are the same, so the
    // second path has to differ by some other means.
    const auto again = s.run(FreelancerBrowserProbe::screenshot(*s.browser, "probe"));
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(*again, *path) << "a shot of the same name never overwrites an earlier one";
    EXPECT_TRUE(fs::exists(*path));
}

// The browser is constructed but not started, and has its own loop and directories, apart from the
// shared session. An empty optional is expected, not an exception, and even the screenshot
// directory must not appear.
TEST(Screenshot, BeforeStartGivesNothingAndWritesNothing) {
    asio::io_context io;
    char pattern[] = "/tmp/fbrowser-unstarted-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern must be a writable array and is read as a path
    // only after this call.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    FreelancerBrowser browser({root / "screenshots", root / "browser_data", "http://127.0.0.1:9", true});
    EXPECT_EQ(run_until_done(io, FreelancerBrowserProbe::screenshot(browser, "early")), std::nullopt);
    EXPECT_FALSE(fs::exists(root / "screenshots"));
    fs::remove_all(root);
}

TEST(Session, UsesThePageTheBrowserOpenedWith) {
    auto& s = shared();
    // A page opened by us would come after the one Firefox started with.
    const auto pages = FreelancerBrowserProbe::context(*s.browser).pages();
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(pages.front().get(), &s.browser->page());
}

// A page's script stands still while a confirm box is open, so the box has to be answered while
// goto_project is still running.
TEST(Session, AcceptsDialogsWhileAnOperationRuns) {
    auto& s = shared();
    s.site.serve("/projects/700", "dialogs.html");
    s.site.clear_records();
    const auto result = s.run(s.browser->goto_project(700));
    EXPECT_TRUE(result.success) << result.error;
    EXPECT_EQ(result.title, "Dialogs");
    const auto confirms = s.site.wait_records("confirm", 1);
    ASSERT_EQ(confirms.size(), 1u);
    EXPECT_EQ(confirms.front().at("accepted"), true);
}

// stop() has to cope with a start() that threw: it must not throw itself, still logs its closing
// line and leaves the first browser running.
TEST(Session, StopAfterAFailedStartClosesOnlyWhatWasOpened) {
    auto& s = shared();
    // The shared browser holds this profile, so a second launch on it must fail.
    FreelancerBrowser second(s.settings(), short_timings());
    EXPECT_THROW(s.run(second.start()), std::exception);
    LogCapture logs;
    EXPECT_NO_THROW(s.run(second.stop()));
    EXPECT_TRUE(logs.has("Browser stopped"));
    EXPECT_TRUE(s.run(s.browser->page().url()).size() > 0) << "the first browser still works";
}

}  // namespace
}  // namespace ostrelle::fbtest
