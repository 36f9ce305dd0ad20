// The report of a real worker run against the stand-ins, opened in headless Firefox:
// its rows, counts and images are there, and a picture of it is kept in the build folder.
#include <csignal>
#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "browser/driver.hpp"
#include "standins/marketplace/marketplace_standin.hpp"
#include "standins/project_server/project_server_standin.hpp"
#include "tests/browser/loop_runner.hpp"
#include "tests/e2e/worker_process.hpp"

namespace ostrelle::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// What the page shows, read in the page itself.
const std::string READ_PAGE = R"(() => ({
  items: [...document.querySelectorAll('tr.item')].map(row => ({
    kind: row.dataset.kind, project: row.dataset.project, outcome: row.dataset.outcome,
    title: row.cells[3].textContent, error: row.querySelector('.error-text').textContent,
    images: row.querySelectorAll('img').length,
    embedded: [...row.querySelectorAll('img')].filter(img => img.getAttribute('src').startsWith('data:')).length,
    loaded: [...row.querySelectorAll('img')].every(img => img.complete && img.naturalWidth > 0)})),
  counts: Object.fromEntries([...document.querySelectorAll('#counts tr[data-kind] td[data-outcome]')]
      .map(cell => [cell.parentElement.dataset.kind + ':' + cell.dataset.outcome, Number(cell.textContent)])),
  bars: [...document.querySelectorAll('#per-hour rect.bar')].map(bar => bar.dataset.outcome + ':' + bar.dataset.count),
  stops: [...document.querySelectorAll('tr.run td.stop')].map(cell => cell.textContent),
  logins: [...document.querySelectorAll('tr.login td:nth-child(2)')].map(cell => cell.textContent),
  outside: [...document.querySelectorAll('[src], [href]')].map(el => el.getAttribute('src') || el.getAttribute('href'))
      .filter(url => /^[a-z][a-z0-9+.-]*:/i.test(url) && !url.startsWith('data:')),
}))";

// Copies the texts out of a JSON array. An entry that is not a string makes as_string throw, so a
// null from the page ends the test instead of passing as an empty text.
std::vector<std::string> strings_of(const json::value& list) {
    std::vector<std::string> out;
    for (const auto& item : list.as_array()) out.emplace_back(item.as_string());
    return out;
}

// Every test pays for a whole worker run in SetUp and then works from what that run left in the
// worker's directory: the saved console output and the screenshots. The helpers write the report
// there and read it back through a real browser.
class ReportE2E : public ::testing::Test {
protected:
    // One worker run: a bid that fails (no form), one placed, one message; then SIGTERM.
    void SetUp() override {
        server.start();
        standins::MarketplaceOptions options;
        options.require_login = false;
        site = std::make_unique<standins::MarketplaceStandin>(options);
        // The page without a form is what makes the bid on 101 fail with "Could not find bid
        // amount input", so the report gets a failed row next to a placed one.
        auto broken = standins::default_project("101");
        broken.variants = {"no_bid_form"};
        site->set_project(broken);
        site->set_project(standins::default_project("102"));
        site->set_project(standins::default_project("103"));
        site->start();
        // The project numbers match the pages set above. The first title holds tags and an
        // ampersand, to show later that the report escapes them.
        server.set_pending_bids(json::parse(R"([
          {"id": "a1", "freelancer_project_id": 101, "title": "Scrape <b>prices</b> & more", "bid_amount": 150,
           "description": "I can scrape them"},
          {"id": "a2", "freelancer_project_id": 102, "title": "Landing page fixes", "bid_amount": 80.5,
           "description": "I can fix it"}])"));
        server.set_pending_messages(json::parse(R"([
          {"id": "a3", "freelancer_project_id": 103, "title": "Data entry", "message": "Hello, happy to help."}])"));

        // The report tool is run later in the worker's own directory, where the relative names of
        // its arguments lead to the log and the screenshots.
        worker.add_program(BID_WORKER_TOOL_EXE);
        worker.start({{"OSTRELLE_API", server.api_base()},
                      {"PROJECTS_API_URL", server.base_url()},
                      {"FREELANCER_BASE", site->base_url()},
                      {"HEADLESS", "true"},
                      {"WS_URL", "ws://127.0.0.1:9/unused"},
                      {"SENTRY_DSN", ""},
                      {"POLL_INTERVAL", "600"},
                      {"OSTRELLE_TEST_TIMINGS", SHORT_CYCLE_QUICK_BROWSER_TIMINGS}});
        // The message is taken as the last of the three items, so the signal comes when both bids
        // are over. A failed ASSERT in SetUp keeps the test body from running on half a log.
        ASSERT_TRUE(worker.wait_for_output("FL#103 \u2014 message sent", 300s)) << worker.output() << worker.errors();
        // The signal also gives the run its stop reason, which the test looks for in the page.
        worker.send_signal(SIGTERM);
        const auto status = worker.wait_for_exit(60s);
        // An empty status means that the worker had not ended in time; it has to be ruled out
        // before the value is read.
        ASSERT_TRUE(status);
        ASSERT_EQ(*status, 0) << worker.errors();
        // The temporary stream closes at the end of the statement, so the log is fully written
        // before the tool reads it.
        std::ofstream(worker.directory() / "console.log") << worker.output();
        fs::create_directories(worker.directory() / "reports");
    }

    // Writes the report with the tool; its JSON summary.
    json::object report(const std::vector<std::string>& extra) {
        // The output name is fixed, so a second call replaces the first page. Extra options go
        // after it.
        std::vector<std::string> args = {"report", "console.log", "screenshots", "-o", "reports/run.html"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto finished = worker.run("bid_worker_tool", args, {}, 60s);
        EXPECT_EQ(finished.status, 0) << finished.errors;
        return json::parse(finished.output).as_object();
    }

    // Opens the page in headless Firefox, reads it, and keeps a picture of it.
    json::object open_in_firefox(const fs::path& page, const fs::path& picture) {
        browser::testing::LoopRunner runner;
        auto driver = runner.run(browser::Driver::start());
        browser::LaunchOptions options;
        // A profile apart from the worker's own. Both openings use it one after the other, so the
        // first Firefox has to be closed before the second starts.
        options.profile_dir = worker.directory() / "report_profile";
        auto context = runner.run(driver->launch_persistent_context(options));
        auto tab = context->pages().front();
        runner.run(tab->go_to("file://" + page.string(), 30s));
        // The load event comes after the images have loaded or failed, so the script can judge
        // them by their natural width.
        runner.run(tab->wait_for_load_state("load", 30s));
        const auto seen = runner.run(tab->evaluate(READ_PAGE)).as_object();
        runner.run(tab->screenshot(picture));
        runner.run(context->close());
        runner.run(driver->stop());
        return seen;
    }

    standins::ProjectServerStandin server;
    std::unique_ptr<standins::MarketplaceStandin> site;
    WorkerProcess worker;
};

TEST_F(ReportE2E, PageShowsEveryItemWithItsScreenshotsCountsAndStopInFirefox) {
    const auto summary = report({});
    EXPECT_EQ(summary.at("items"), 3);
    EXPECT_EQ(summary.at("missing_screenshots"), 0);

    // The path is set by the build and lies apart from the worker's directory, which the picture
    // does not depend on.
    const fs::path picture = fs::path(REPORT_PICTURE);
    const auto seen = open_in_firefox(worker.directory() / "reports/run.html", picture);
    const auto& items = seen.at("items").as_array();
    // The loop below indexes the expected rows by the page's rows, so a fourth row would read past
    // the table.
    ASSERT_EQ(items.size(), 3u) << json::serialize(seen);
    const struct {
        const char* kind;
        const char* project;
        const char* outcome;
        const char* error;
    } expected[] = {
        {"bid", "FL#101", "failed", "Could not find bid amount input"},
        {"bid", "FL#102", "placed", ""},
        {"message", "FL#103", "sent", ""},
    };
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& row = items[i].as_object();
        SCOPED_TRACE(json::serialize(row));
        EXPECT_EQ(row.at("kind"), expected[i].kind);
        EXPECT_EQ(row.at("project"), expected[i].project);
        EXPECT_EQ(row.at("outcome"), expected[i].outcome);
        EXPECT_EQ(row.at("error"), expected[i].error);
        // The script's "loaded" is true for a row with no images too, since every() holds on an
        // empty list. This check gives the next one its meaning.
        EXPECT_GE(row.at("images").as_int64(), 1);
        EXPECT_EQ(row.at("loaded"), true);
    }
    // The title's markup is shown as text, not run as markup.
    EXPECT_EQ(items[0].at("title"), "Scrape <b>prices</b> & more");
    const auto& counts = seen.at("counts").as_object();
    EXPECT_EQ(counts.at("bid:placed"), 1);
    EXPECT_EQ(counts.at("bid:failed"), 1);
    EXPECT_EQ(counts.at("message:sent"), 1);
    // The total counts both outcomes: one placed and one failed.
    EXPECT_EQ(counts.at("bid:total"), 2);
    EXPECT_FALSE(seen.at("bars").as_array().empty());
    EXPECT_EQ(strings_of(seen.at("stops")), std::vector<std::string>{"stop signal (SIGTERM or SIGINT)"});
    EXPECT_EQ(strings_of(seen.at("logins")).front(), "valid");
    // The script gathers addresses with a scheme other than data:, so relative links to the
    // screenshots are allowed but nothing from another place is.
    EXPECT_TRUE(seen.at("outside").as_array().empty()) << json::serialize(seen.at("outside"));
    EXPECT_GT(fs::file_size(picture), 0u);

    // With --embed the page stands alone, moved away from the screenshots.
    report({"--embed"});
    const auto moved = worker.directory() / "elsewhere.html";
    // Out of the reports folder, relative links to the screenshots would no longer lead to them,
    // so images that still show must come from the page itself. The linked page was read before it
    // was replaced.
    fs::rename(worker.directory() / "reports/run.html", moved);
    const auto alone = open_in_firefox(moved, worker.directory() / "embedded.png");
    const auto& embedded = alone.at("items").as_array();
    ASSERT_EQ(embedded.size(), 3u);
    for (std::size_t i = 0; i < embedded.size(); ++i) {
        const auto& row = embedded[i].as_object();
        SCOPED_TRACE(json::serialize(row));
        // Every screenshot of the linked page is in the page itself, and shows.
        EXPECT_EQ(row.at("images"), items[i].at("images"));
        // Images count as embedded when their source starts with data:, so equal numbers mean that
        // no linked one is left.
        EXPECT_EQ(row.at("embedded"), row.at("images"));
        EXPECT_EQ(row.at("loaded"), true);
    }
}

}  // namespace
}  // namespace ostrelle::e2e
