// bid_worker_tool as a process against the marketplace and project-server stand-ins.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "standins/marketplace/marketplace_standin.hpp"
#include "standins/project_server/project_server_standin.hpp"
#include "tests/browser/process_probe.hpp"
#include "tests/e2e/held_profile.hpp"
#include "tests/support/left_behind.hpp"
#include "tests/e2e/worker_process.hpp"

namespace ostrelle::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using standins::Endpoint;
using ::testing::Eq;
using ::testing::StartsWith;
using namespace std::chrono_literals;

std::vector<std::string> keys_of(const json::object& object) {
    std::vector<std::string> keys;
    for (const auto& member : object) keys.emplace_back(member.key());
    return keys;
}

// The tool closed its Firefox before it ended: none runs on its profile, and none passed
// to the test to be killed by the kernel's parent-death signal just after the tool.
void expect_browser_closed_by(const WorkerProcess& tool) {
    EXPECT_TRUE(browser::testing::running_on_profile(tool.directory() / "browser_data").empty());
    const auto left = testing::leaders_left_behind();
    EXPECT_TRUE(left.empty()) << "Firefox ended after the tool: " << ::testing::PrintToString(left);
}

class ToolE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // A tool that ended before closing its Firefox leaves it to the test, not to init.
        ASSERT_NO_FATAL_FAILURE(testing::adopt_what_children_leave());
        site.start();
        server.start();
    }

    // The browser's pauses shortened: a scrape with the production ones takes half a minute.
    std::map<std::string, std::string> environment() const {
        return {{"FREELANCER_BASE", site.base_url()},
                {"OSTRELLE_API", server.api_base()},
                {"PROJECTS_API_URL", server.base_url()},
                {"AGENT_API_KEY", "tool-key"},
                {"HEADLESS", "true"},
                {"OSTRELLE_TEST_TIMINGS", QUICK_BROWSER_ONLY_TIMINGS}};
    }

    // The production pauses, for the cases that stop the tool while its scrape is under
    // way: they keep it busy for seconds after it asked for the page.
    std::map<std::string, std::string> environment_with_production_pauses() const {
        auto env = environment();
        env.erase("OSTRELLE_TEST_TIMINGS");
        return env;
    }

    standins::MarketplaceStandin site{standins::MarketplaceOptions{.credentials = std::nullopt, .require_login = false}};
    standins::ProjectServerStandin server;
};

TEST_F(ToolE2E, AnalyzePrintsTheAnalysisAsOneJsonObject) {
    server.set_improved_bid(json::object{{"summary", "Three bids near 1,100 USD."}, {"description", "Better bid."}});
    WorkerProcess tool(BID_WORKER_TOOL_EXE);
    tool.start(environment(), {"analyze", "9200", "p-9"});

    const auto status = tool.wait_for_exit(180s);
    ASSERT_EQ(status, std::optional<int>(0)) << tool.errors();
    const auto printed = json::parse(tool.output()).as_object();
    EXPECT_EQ(keys_of(printed), (std::vector<std::string>{"competing_bids", "summary", "improved_description", "error"}));
    EXPECT_EQ(printed.at("error"), "");
    EXPECT_EQ(printed.at("summary"), "Three bids near 1,100 USD.");
    EXPECT_EQ(printed.at("improved_description"), "Better bid.");
    const auto& bids = printed.at("competing_bids").as_array();
    ASSERT_EQ(bids.size(), 3u);
    EXPECT_EQ(keys_of(bids[0].as_object()), (std::vector<std::string>{"username", "amount", "period", "description",
                                                                       "rating", "reviews", "raw_text"}));
    EXPECT_EQ(bids[0].as_object().at("username"), "alice_dev");
    EXPECT_EQ(bids[0].as_object().at("amount"), 1250.5);
    EXPECT_NE(tool.errors().find("bidder: FL#9200: scraped 3 competing bids"), std::string::npos) << tool.errors();

    const auto requests = server.requests_to(Endpoint::improve);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(json::parse(requests[0].body).as_object().at("project_id"), "p-9");
    EXPECT_EQ(requests[0].header("X-Agent-Key"), std::optional<std::string>("tool-key"));
    EXPECT_TRUE(fs::exists(tool.directory() / "browser_data"));
}

// Every subcommand that opens the worker's browser refuses it alike, before it writes
// anything or starts anything (for a log-in, its screen).
TEST_F(ToolE2E, AProfileHeldByARunningFirefoxIsRefusedAndLeftAlone) {
    struct Case {
        std::vector<std::string> arguments;
        json::object printed_besides_error;
    };
    const Case cases[] = {
        {{"scrape", "9201"}, {{"competing_bids", json::array()}}},
        {{"analyze", "9201", "p-1"},
         {{"competing_bids", json::array()}, {"summary", ""}, {"improved_description", ""}}},
        {{"login", "--remote"}, {{"logged_in", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.arguments, " ")));
        WorkerProcess tool(BID_WORKER_TOOL_EXE);
        // This test process holds the profile, standing in for the worker's running browser.
        const auto profile = tool.directory() / "browser_data";
        HeldProfile held(profile);

        tool.start(environment(), c.arguments);
        const auto status = tool.wait_for_exit(30s);
        held.release();

        EXPECT_EQ(status, std::optional<int>(4));
        auto printed = json::parse(tool.output()).as_object();
        const std::string error(printed.at("error").as_string());
        printed.erase("error");
        EXPECT_EQ(printed, c.printed_besides_error) << tool.output();
        EXPECT_NE(error.find(fmt::format("in use by a running Firefox (pid {})", ::getpid())), std::string::npos)
            << error;
        EXPECT_NE(tool.errors().find(fmt::format("bid_worker_tool {}: {}", c.arguments[0], error)), std::string::npos)
            << tool.errors();
        EXPECT_EQ(tool.errors().find("log-in screen"), std::string::npos) << "a screen started for a refused log-in";
        EXPECT_FALSE(fs::exists(tool.directory() / "screenshots"));
        std::vector<std::string> profile_files;
        for (const auto& entry : fs::directory_iterator(profile)) profile_files.push_back(entry.path().filename());
        EXPECT_EQ(profile_files, std::vector<std::string>{".parentlock"});
    }
    EXPECT_TRUE(site.server().requests().empty());
    EXPECT_TRUE(server.requests_to(Endpoint::improve).empty());
}

// status reads the worker's state file and is ready only while the worker polls with
// its Firefox on the profile (a state left by a worker killed outright is not).
TEST_F(ToolE2E, StatusIsReadyOnlyWhileTheWorkerPolls) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // the state file's content; none: no file
        bool profile_held;
        int status;
        json::value state;
    };
    const Case cases[] = {
        {"no worker ran", std::nullopt, false, 1, nullptr},
        {"waiting for a log-in", "waiting for log-in\n", true, 1, "waiting for log-in"},
        {"polling", "polling\n", true, 0, "polling"},
        {"polling left by a killed worker", "polling\n", false, 1, "polling"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerProcess tool(BID_WORKER_TOOL_EXE);
        const auto state_dir = tool.directory() / "state";
        fs::create_directories(state_dir);
        if (c.file) std::ofstream(state_dir / "worker_state") << *c.file;
        std::optional<HeldProfile> held;
        if (c.profile_held) held.emplace(state_dir / "browser_data");
        auto env = environment();
        env["OSTRELLE_STATE_DIR"] = state_dir.string();
        tool.start(env, {"status"});
        EXPECT_EQ(tool.wait_for_exit(30s), std::optional<int>(c.status)) << tool.errors();
        const auto printed = json::parse(tool.output()).as_object();
        EXPECT_EQ(printed.at("state"), c.state) << tool.output();
        EXPECT_EQ(printed.contains("error"), c.status != 0) << tool.output();
    }
}

TEST_F(ToolE2E, UsageErrorsExitWithTwo) {
    struct Case {
        std::vector<std::string> arguments;
        std::string says;
    };
    const Case cases[] = {
        {{"scrape"}, "expects exactly one argument, FL_ID"},
        {{"scrape", "12x"}, "FL_ID must be a positive whole number, not '12x'"},
        {{"scrape", "0"}, "FL_ID must be a positive whole number, not '0'"},
        {{"analyze"}, "expects FL_ID and optionally PROJECT_ID"},
        {{"analyze", "5", "p", "extra"}, "expects FL_ID and optionally PROJECT_ID"},
        {{"login", "--remote", "now"}, "takes no arguments but --remote"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.arguments, " ")));
        WorkerProcess tool(BID_WORKER_TOOL_EXE);
        tool.start(environment(), c.arguments);
        EXPECT_EQ(tool.wait_for_exit(30s), std::optional<int>(2));
        EXPECT_EQ(tool.output(), "");
        EXPECT_NE(tool.errors().find(c.says), std::string::npos) << tool.errors();
        EXPECT_NE(tool.errors().find("--help"), std::string::npos) << tool.errors();
        EXPECT_FALSE(fs::exists(tool.directory() / "browser_data"));
    }
    EXPECT_TRUE(site.server().requests().empty());
}

// The scrape's pauses keep the tool busy for seconds after it asked for the page.
bool wait_until_page_asked(standins::MarketplaceStandin& site, const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& request : site.server().requests())
            if (request.path == path) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class StopSignalTest : public ToolE2E, public ::testing::WithParamInterface<int> {};

// Ctrl-C in the operator's terminal (SIGINT), a dropped SSH session (SIGHUP) and a
// supervisor's stop (SIGTERM) reach the tool but not Firefox, which runs in a process
// group of its own: the tool closes it before it ends, so the worker finds its profile
// free. Left to the kernel's parent-death signal instead, Firefox would die just after
// the tool, killed in the middle of writing the profile.
TEST_P(StopSignalTest, ClosesTheBrowserBeforeTheToolEnds) {
    const int signal_number = GetParam();
    WorkerProcess tool(BID_WORKER_TOOL_EXE);
    tool.start(environment_with_production_pauses(), {"scrape", "9202"});
    ASSERT_TRUE(wait_until_page_asked(site, "/projects/9202")) << tool.errors();

    tool.send_signal(signal_number);
    EXPECT_EQ(tool.wait_for_exit(60s), std::optional<int>(128 + signal_number));
    EXPECT_EQ(tool.output(), "");
    EXPECT_NE(tool.errors().find(fmt::format("bid_worker_tool scrape: stopped by SIG{}; the browser was closed",
                                             sigabbrev_np(signal_number))),
              std::string::npos)
        << tool.errors();
    expect_browser_closed_by(tool);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGINT, SIGHUP, SIGTERM),
                         [](const auto& info) { return std::string("SIG") + sigabbrev_np(info.param); });

// `scrape ... | head`: the reader of the output is gone when the result is written.
TEST_F(ToolE2E, AnOutputWithoutReaderCostsTheTextNotTheOrderlyEnd) {
    WorkerProcess tool(BID_WORKER_TOOL_EXE);
    tool.start_with_output_pipe(environment(), {"scrape", "9205"});
    tool.close_output_pipe();
    const auto status = tool.wait_for_exit(180s);
    ASSERT_TRUE(status) << tool.errors();
    // SIGPIPE is ignored: the text is lost, the scrape itself succeeds.
    EXPECT_EQ(*status, 0) << tool.errors();
    expect_browser_closed_by(tool);
}

// SIGKILL (the OOM killer) gives the tool no chance to close its Firefox: the kernel
// ends Firefox with it, so the profile is free for the next start.
TEST_F(ToolE2E, AToolKilledWhileItScrapesLeavesNoFirefoxAndTheNextStartUsesTheProfile) {
    WorkerProcess tool(BID_WORKER_TOOL_EXE);
    tool.start(environment_with_production_pauses(), {"scrape", "9203"});
    ASSERT_TRUE(wait_until_page_asked(site, "/projects/9203")) << tool.errors();
    const auto profile = tool.directory() / "browser_data";
    const auto firefox = browser::testing::running_on_profile(profile);
    ASSERT_FALSE(firefox.empty());

    tool.send_signal(SIGKILL);
    ASSERT_TRUE(tool.wait_for_exit(10s));
    EXPECT_TRUE(browser::testing::still_running([&] { return browser::testing::running_on_profile(profile); }, 2s).empty())
        << "Firefox outlived the killed tool";
    for (const pid_t main_process : firefox) {
        EXPECT_TRUE(browser::testing::still_running([&] { return browser::testing::running_in_group(main_process); }, 2s)
                        .empty())
            << "processes of Firefox's group outlived the killed tool";
    }
    // The kernel ended it: Firefox's main process outlived the tool, passed to the test
    // process and was killed by its parent-death signal.
    const auto left = testing::leaders_left_behind();
    ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
    EXPECT_NE(std::find(firefox.begin(), firefox.end(), left[0].pid), firefox.end());
    EXPECT_EQ(left[0].how, "killed by signal 9, Killed");

    tool.start(environment(), {"scrape", "9203"});
    ASSERT_EQ(tool.wait_for_exit(180s), std::optional<int>(0)) << tool.errors();
    EXPECT_TRUE(json::parse(tool.output()).is_array()) << tool.output();
}

struct ToolFailure {
    const char* name;
    const char* command;  // scrape or analyze, of project 9210
    bool signed_in = true;
    unsigned page_status = 0;  // when set, the project's page is the site's error page answering it
    std::map<std::string, std::string> more_environment = {};
    int status;
    ::testing::Matcher<std::string> error;
    bool error_on_standard_error;  // the printed error appears whole there too (the scrape logs it)
};

void PrintTo(const ToolFailure& c, std::ostream* out) { *out << c.name; }

class ToolFailureTest : public ToolE2E, public ::testing::WithParamInterface<ToolFailure> {};

const char* SITE_ERROR_PAGE = "<!doctype html><title>Error</title><h1>Something went wrong</h1><p>Try again later.</p>";

// A scrape or analysis that fails says so in its JSON and its exit status, instead of
// printing an empty list (or "no competing bids") as for a project nobody bid on.
TEST_P(ToolFailureTest, ShowsInTheJsonAndTheExitStatus) {
    const auto& c = GetParam();
    standins::MarketplaceStandin signed_out{standins::MarketplaceOptions{.credentials = std::nullopt}};
    signed_out.start();
    auto env = environment();
    if (!c.signed_in) env["FREELANCER_BASE"] = signed_out.base_url();
    if (c.page_status != 0) {
        site.server().route("GET", "/projects/9210", [status = c.page_status](const standins::Request&) {
            return standins::Response::html(SITE_ERROR_PAGE, status);
        });
    }
    for (const auto& [name, value] : c.more_environment) env[name] = value;
    WorkerProcess tool(BID_WORKER_TOOL_EXE);
    tool.start(env, {c.command, "9210"});

    ASSERT_EQ(tool.wait_for_exit(180s), std::optional<int>(c.status)) << tool.errors();
    const auto printed = json::parse(tool.output()).as_object();
    const auto keys = std::string_view(c.command) == "scrape"
                          ? std::vector<std::string>{"competing_bids", "error"}
                          : std::vector<std::string>{"competing_bids", "summary", "improved_description", "error"};
    EXPECT_EQ(keys_of(printed), keys);
    EXPECT_EQ(printed.at("competing_bids"), json::array());
    const std::string error(printed.at("error").as_string());
    EXPECT_THAT(error, c.error) << tool.output();
    if (c.error_on_standard_error) {
        EXPECT_NE(tool.errors().find(error), std::string::npos) << tool.errors();
    }
    EXPECT_TRUE(server.requests_to(Endpoint::improve).empty());
    expect_browser_closed_by(tool);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ToolFailureTest,
    ::testing::Values(
        ToolFailure{.name = "ScrapeWithTheSessionExpired", .command = "scrape", .signed_in = false, .status = 1,
                    .error = Eq("Cannot navigate to project: Session expired"), .error_on_standard_error = true},
        ToolFailure{.name = "ScrapeWithABrowserThatCannotStart", .command = "scrape",
                    .more_environment = {{"FIREFOX_BIN", "/nonexistent/firefox"}}, .status = 3,
                    .error = StartsWith("the browser could not start: "), .error_on_standard_error = true},
        ToolFailure{.name = "ScrapeOfAProjectPageAnswering500", .command = "scrape", .page_status = 500, .status = 1,
                    .error = Eq("Cannot navigate to project: The project page answered HTTP 500"),
                    .error_on_standard_error = true},
        ToolFailure{.name = "ScrapeOfAProjectPageAnswering404", .command = "scrape", .page_status = 404, .status = 1,
                    .error = Eq("Cannot navigate to project: The project page answered HTTP 404"),
                    .error_on_standard_error = true},
        ToolFailure{.name = "AnalysisWithTheSessionExpired", .command = "analyze", .signed_in = false, .status = 1,
                    .error = Eq("Navigation failed: Session expired"), .error_on_standard_error = false},
        ToolFailure{.name = "AnalysisOfAProjectPageAnswering500", .command = "analyze", .page_status = 500,
                    .status = 1, .error = Eq("Navigation failed: The project page answered HTTP 500"),
                    .error_on_standard_error = false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolE2E, AFirefoxThatEndsDuringTheScrapeFailsIt) {
    WorkerProcess tool(BID_WORKER_TOOL_EXE);
    tool.start(environment_with_production_pauses(), {"scrape", "9211"});
    ASSERT_TRUE(wait_until_page_asked(site, "/projects/9211")) << tool.errors();
    const auto firefox = browser::testing::running_on_profile(tool.directory() / "browser_data");
    ASSERT_FALSE(firefox.empty());
    for (const pid_t pid : firefox) ::kill(pid, SIGKILL);

    ASSERT_EQ(tool.wait_for_exit(120s), std::optional<int>(1)) << tool.errors();
    const auto printed = json::parse(tool.output()).as_object();
    EXPECT_FALSE(printed.at("error").as_string().empty()) << tool.output();
}

// Only a log-in needs a window: over SSH without a display the tool still runs,
// whatever HEADLESS says.
TEST_F(ToolE2E, ScrapeRunsHeadlessWithoutADisplayWhateverHeadlessSays) {
    auto env = environment();
    env["HEADLESS"] = "false";
    WorkerProcess tool(BID_WORKER_TOOL_EXE);
    tool.start(env, {"scrape", "9213"});

    ASSERT_EQ(tool.wait_for_exit(180s), std::optional<int>(0)) << tool.errors();
    EXPECT_EQ(json::parse(tool.output()).as_array().size(), 3u) << tool.output();
}

// The tool waits by the worker's timings, so the test timings shorten its waits too: a
// page that never settles fails after the 700 ms given, not the production 15 s. Both of
// the scrape's idle waits get them: a loaded Firefox may report the page's hanging
// request only after the first wait has seen the page quiet.
TEST_F(ToolE2E, TheToolWaitsByTheTestTimings) {
    auto project = standins::default_project("9214");
    project.variants = {"busy_network"};
    site.set_project(project);
    auto env = environment();
    env["OSTRELLE_TEST_TIMINGS"] = R"({"browser": {"project_idle_ms": 700, "bids_tab_idle_ms": 700}})";
    WorkerProcess tool(BID_WORKER_TOOL_EXE);
    tool.start(env, {"scrape", "9214"});

    ASSERT_EQ(tool.wait_for_exit(180s), std::optional<int>(1)) << tool.errors();
    const auto error = std::string(json::parse(tool.output()).as_object().at("error").as_string());
    EXPECT_NE(error.find("within 700 ms"), std::string::npos) << error;
}

}  // namespace
}  // namespace ostrelle::e2e
