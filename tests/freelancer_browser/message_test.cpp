// The project page and the first message to the owner.
#include <fstream>

#include <gtest/gtest.h>

#include "tests/freelancer_browser/harness.hpp"

namespace ostrelle::fbtest {
namespace {

// Drives the shared browser through opening a project page and sending its owner a first message,
// against fixture pages served on a local site. Each test sets up routes under its own project
// ids, calls goto_project or send_project_message, then checks the returned result together with
// what was left behind: log lines, screenshot files and the messages the page posted back.
// Browser, site and screenshot folder outlive a single test, so distinct ids keep the screenshot
// counts apart.
const std::string SEVERAL_OWNER_SCRIPTS =
    R"(<script>window.page = {"project": {"title": "Logo"}};</script>)"
    R"(<script>window.owner = {"owner_id" : 4242, "name": "bakery"};</script>)"
    R"(<script>window.other = {"owner_id":99};</script>)";
const std::string ZERO_OWNER_SCRIPT = R"(<script>window.owner = {"owner_id": 0};</script>)";
// The line break and blanks around the text are deliberate: the expected title has none of them,
// so the tests notice if trimming stops.
const std::string HEADING = "<h1>\n   Logo design for a bakery  </h1>";

class ProjectPage : public ::testing::Test {
protected:
    // Fills the three placeholders of the chat page and registers it for this id. The file is read
    // and filled here, so the route keeps answering with these values until the same path is
    // served again.
    void serve_chat(std::int64_t id, const std::string& chat, const std::string& owner_scripts,
                    const std::string& heading = HEADING) {
        s.site.serve("/projects/" + std::to_string(id), "project_chat.html",
                     {{"CHAT", chat}, {"OWNER_SCRIPTS", owner_scripts}, {"HEADING", heading}});
    }
    // Counts files in the folder that all tests of the process share; a count of exactly 1 holds
    // only while the name carries an id that no other send uses.
    std::size_t shots(const std::string& name) const { return shots_named(s.settings().SCREENSHOT_DIR, name).size(); }

    Shared& s = shared();
    LogCapture logs;
};

TEST_F(ProjectPage, GotoProjectReadsTheTitleAndStaysOffTheLoginPage) {
    // Ten characters more than the log line carries: the result must hold all 70, the line only
    // the first 60.
    const std::string long_title(70, 'T');
    serve_chat(401, "textarea", "");
    serve_chat(402, "textarea", "", "<h2>No main heading</h2>");
    serve_chat(403, "textarea", "", "<h1>" + long_title + "</h1>");
    s.site.serve("/login", "no_form.html");
    // The capitals and the query string check that the login page is recognised from the address
    // whatever its case, and with more text after the path.
    s.site.redirect("/projects/404", "/LOGIN?next=/projects/404");
    s.site.serve("/projects/405", "never_quiet.html");
    const struct {
        std::int64_t id;
        bool success;
        std::string title;
        std::optional<std::string> error;  // nullopt: the failure's own text
        std::string line_prefix;
    } cases[] = {
        {401, true, "Logo design for a bakery", "", "Navigated to FL#401: Logo design for a bakery"},
        {402, true, "", "", "Navigated to FL#402: "},
        {403, true, long_title, "", "Navigated to FL#403: " + long_title.substr(0, 60)},
        {404, false, "", "Session expired", ""},
        {405, false, "", std::nullopt, "Failed to navigate to FL#405: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // A fresh capture for each row, so the line count below covers this navigation alone and
        // not those of earlier rows.
        LogCapture lines;
        const auto result = s.run(s.browser->goto_project(c.id));
        EXPECT_EQ(result.success, c.success);
        EXPECT_EQ(result.title, c.title);
        if (c.error) {
            EXPECT_EQ(result.error, *c.error);
        } else {
            EXPECT_FALSE(result.error.empty());
        }
        EXPECT_EQ(result.url, c.success ? s.site.base_url() + "/projects/" + std::to_string(c.id) : "");
        const auto own = lines.starting_with(c.success ? "Navigated to" : "Failed to navigate");
        if (c.line_prefix.empty()) {
            EXPECT_TRUE(own.empty()) << "a login redirect is reported without a line";
        } else {
            ASSERT_EQ(own.size(), 1u);
            // A failure line ends with the same text as the result's error, so the expected line
            // is put together from the result itself.
            EXPECT_EQ(own.front(), c.success ? c.line_prefix : c.line_prefix + result.error);
        }
    }
}

TEST_F(ProjectPage, SendsThroughTheChatBoxAndReadsTheFirstOwnerId) {
    serve_chat(410, "textarea", SEVERAL_OWNER_SCRIPTS);
    // The dash and the line break must both arrive unchanged, and the line break must not send the
    // first half early: one record with the whole text is expected below.
    const std::string message = "Hello \u2014 I'd love to help.\nWhen do you need it?";
    s.site.clear_records();

    const auto result = s.run(s.browser->send_project_message(410, message));

    EXPECT_TRUE(result.success) << result.error;
    EXPECT_EQ(result.error, "");
    // The first script has no owner_id, the second has 4242 with a blank before its colon, the
    // third has 99. The first id found wins, and the blank must not hide it.
    EXPECT_EQ(result.owner_id, 4242);
    // The page reports by a request of its own, which may arrive after the call has returned, so
    // this polls until one record is there or the time-out passes.
    const auto sent = s.site.wait_records("message", 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("text").as_string(), message);
    for (const auto* shot : {"msg_before_410", "msg_chat_open_410", "msg_sent_410"}) EXPECT_EQ(shots(shot), 1u) << shot;
    EXPECT_TRUE(logs.has("FL#410: extracted owner_id=4242"));
    // The hidden Chat button costs its wait; the visible "Message the owner" link wins.
    EXPECT_TRUE(logs.has(R"(Found chat button: a:has-text("Message"))"));
    EXPECT_TRUE(logs.has(R"(Found message input: textarea[placeholder*="message"])"));
    EXPECT_TRUE(logs.has("FL#410: message sent via ostrelle-bidi"));
}

TEST_F(ProjectPage, PressesEnterInAnEditableBoxWithoutSendButton) {
    serve_chat(411, "editable", ZERO_OWNER_SCRIPT);
    s.site.clear_records();

    const auto result = s.run(s.browser->send_project_message(411, "Short note"));

    EXPECT_TRUE(result.success) << result.error;
    EXPECT_EQ(result.owner_id, std::nullopt) << "an owner_id of 0 is no id";
    EXPECT_TRUE(logs.starting_with("FL#411: extracted").empty());
    EXPECT_TRUE(logs.has(R"(Found message input: div[contenteditable="true"])"));
    const auto sent = s.site.wait_records("message", 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("text").as_string(), "Short note");
}

TEST_F(ProjectPage, ReportsEachShortfallAndKeepsTheOwnerId) {
    serve_chat(420, "no_chat", SEVERAL_OWNER_SCRIPTS);
    serve_chat(421, "no_input", "");
    s.site.serve("/login", "no_form.html");
    s.site.redirect("/projects/422", "/login?next=/projects/422");
    s.site.serve("/projects/423", "never_quiet.html");
    // The site's error page: a message fails at its chat button, as on any page without one.
    s.site.serve("/projects/424", "no_form.html", {}, 500);
    const struct {
        std::int64_t id;
        std::string error;  // a prefix for the navigation failure that carries a time-out text
        // Row 420 fails for want of a chat button and still gives 4242: the id found on the page
        // must survive a later failure.
        std::optional<std::int64_t> owner_id;
        const char* shot;  // nullptr: no screenshot at all
    } cases[] = {
        {420, "Chat/Message button not found on project page", 4242, "msg_no_chat_420"},
        {421, "Message input not found", std::nullopt, "msg_no_input_421"},
        {422, "Navigation failed: Session expired", std::nullopt, nullptr},
        {423, "Navigation failed: ", std::nullopt, nullptr},
        {424, "Chat/Message button not found on project page", std::nullopt, "msg_no_chat_424"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The site keeps its requests from row to row and test to test; without this, an earlier
        // message would break the check that nothing was sent.
        s.site.clear_records();
        const auto result = s.run(s.browser->send_project_message(c.id, "hello"));
        EXPECT_FALSE(result.success);
        if (c.id == 423) {
            EXPECT_EQ(result.error.rfind(c.error, 0), 0u) << result.error;
            // The prefix alone would also match an error with no cause after it, so the text must
            // be longer than the prefix.
            EXPECT_GT(result.error.size(), c.error.size());
        } else {
            EXPECT_EQ(result.error, c.error);
        }
        EXPECT_EQ(result.owner_id, c.owner_id);
        EXPECT_TRUE(s.site.records("message").empty());
        const auto id = std::to_string(c.id);
        if (c.shot) {
            EXPECT_EQ(shots(c.shot), 1u);
        } else {
            // A failed navigation returns before the first screenshot, so even the "before" shot
            // must be missing.
            EXPECT_EQ(shots("msg_before_" + id), 0u);
        }
        // These shortfalls are ordinary results with their own shots; the "msg_error" shot belongs
        // to the path taken when something throws.
        EXPECT_EQ(shots("msg_error_" + id), 0u);
    }
}

// Once the page is usable no more, the first screenshot fails and so does the
// "msg_error" one taken while handling that: the second failure leaves the call.
// The screenshot folder turns into a plain file the moment navigation reports
// success, which breaks both shots at that very point without racing the page.
TEST_F(ProjectPage, AFailedErrorScreenshotReachesTheCaller) {
    serve_chat(430, "textarea", SEVERAL_OWNER_SCRIPTS);
    const auto dir = s.settings().SCREENSHOT_DIR;
    // A sibling of the folder, so the move is a plain rename within one parent, and the shots of
    // earlier tests are kept for the way back.
    const auto shelved = dir.parent_path() / "screenshots-shelved";
    const int observer = log::add_observer([&](const log::Record& record) {
        if (record.message.rfind("Navigated to FL#430", 0) != 0) return;
        fs::rename(dir, shelved);
        std::ofstream(dir) << "not a folder";
    });
    // Undoes the swap however the test ends, since later tests need the folder. The observer goes
    // first so that no further log line can set off the rename; if the swap never happened, there
    // is nothing to put back. Otherwise the plain file has to be removed before the folder can
    // take its name again.
    struct Restore {
        int observer;
        fs::path dir, shelved;
        ~Restore() {
            log::remove_observer(observer);
            if (!fs::exists(shelved)) return;
            fs::remove(dir);
            fs::rename(shelved, dir);
        }
    } restore{observer, dir, shelved};

    EXPECT_ANY_THROW(s.run(s.browser->send_project_message(430, "hello")));

    // Guards against a throw for another reason: the shelved folder exists only if the observer
    // saw the navigation line and made the swap.
    EXPECT_TRUE(fs::exists(shelved)) << "navigation never reported success";
    EXPECT_FALSE(logs.starting_with("FL#430: failed to send message: ").empty());
    EXPECT_TRUE(s.site.records("message").empty());
}

}  // namespace
}  // namespace ostrelle::fbtest
