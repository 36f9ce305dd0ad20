// End-to-end tests of the bid_worker process against the stand-ins.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "standins/agent_endpoint/agent_endpoint.hpp"
#include "standins/marketplace/marketplace_standin.hpp"
#include "standins/project_server/project_server_standin.hpp"
#include "browser/driver.hpp"
#include "tests/browser/process_probe.hpp"
#include "tests/e2e/worker_process.hpp"

namespace ostrelle::e2e {
namespace {

namespace json = boost::json;
using standins::Endpoint;
namespace faults = standins::faults;
using namespace std::chrono_literals;

// Short pauses for the cycle; the browser's own timings stay as they are.
const std::string CYCLE_AND_GATE_MEMBERS =
    SHORT_CYCLE_MEMBERS + R"(, "login_gate_interval_ms": 200, "session_save_wait_ms": 100)";
// CYCLE_AND_GATE_MEMBERS is a bare list of JSON members, so the braces are added where a whole
// object is built. That lets a test append members of its own before closing it.
const std::string SHORT_TIMINGS = "{" + CYCLE_AND_GATE_MEMBERS + "}";
// For the cases that are not about the browser's pace: its start-up pop-up sweep alone
// takes 12 s with the production waits.
const std::string SHORT_TIMINGS_QUICK_BROWSER = "{" + CYCLE_AND_GATE_MEMBERS + ", " + QUICK_BROWSER_TIMINGS + "}";

// A login page that logs itself in shortly after it opens, as a person would.
// Logs in by itself only when opened as the gate opens it (no query): the login check's
// redirect (/login?next=...) must still find the session missing, whatever the timing.
const std::string SELF_LOGIN_PAGE =
    "<!doctype html><title>Log in</title><p>Logging in...</p>"
    "<script>if (!location.search) setTimeout(() => {"
    " location.href = '/__standin/login-as?user=e2e&next=/dashboard'; }, 500);</script>";

// A site on which every visitor counts as logged in.
standins::MarketplaceOptions without_login() {
    // With require_login off the worker passes the start-up check without the login gate, so tests
    // on other subjects skip its 30 s wait.
    standins::MarketplaceOptions options;
    options.require_login = false;
    return options;
}

// Keeps one message per line and the same order, so an index here matches the same index in
// output_lines().
std::vector<std::string> messages_of(const std::vector<std::string>& lines) {
    std::vector<std::string> messages;
    for (const auto& line : lines) messages.push_back(message_of(line));
    return messages;
}

// Compares whole messages, not substrings: "Session saved" would not match "Session saved."
bool contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

class WorkerE2E : public ::testing::Test {
protected:
    void SetUp() override {
        server.start();
        endpoint.start();
    }

    // Returned by value, so a test can override or add entries before start(). Apart from this map
    // the worker sees PATH, HOME, FIREFOX_BIN and TZ of the test run, and nothing else from it; a
    // variable exported in the shell does not leak in.
    std::map<std::string, std::string> environment(const standins::MarketplaceStandin& site) const {
        return {
            {"OSTRELLE_API", server.api_base()},
            {"PROJECTS_API_URL", server.base_url()},
            {"FREELANCER_BASE", site.base_url()},
            {"HEADLESS", "true"},
            {"WS_URL", endpoint.url()},
            {"AGENT_API_KEY", "e2e-key"},
            {"SENTRY_DSN", ""},
        };
    }

    // Status envelopes' data that reached the agent endpoint.
    std::vector<json::object> statuses() const {
        // Other envelope types are skipped and arrival order is kept, so tests can compare the
        // sequence of states. A message that is not a JSON object, or has no "type", throws and
        // fails the test.
        std::vector<json::object> found;
        for (const auto& message : endpoint.messages()) {
            const auto envelope = json::parse(message.text).as_object();
            if (envelope.at("type") == "status") found.push_back(envelope.at("data").as_object());
        }
        return found;
    }

    // SIGTERM or SIGINT in the poll wait: the lines, status 0, within about a second.
    void expect_orderly_stop(WorkerProcess& worker, int signal_number) {
        // Taken before the signal goes out, so the printed figure covers the whole stop. The
        // figure is not asserted; the limit that can fail the test is the 30 s wait below.
        const auto sent = std::chrono::steady_clock::now();
        worker.send_signal(signal_number);
        const auto status = worker.wait_for_exit(30s);
        // An ASSERT in a helper leaves the helper, not the calling test, so code placed after a
        // call to this method still runs when it fails.
        ASSERT_TRUE(status) << worker.output();
        EXPECT_EQ(*status, 0) << worker.errors();
        const auto lines = messages_of(worker.output_lines());
        const auto received = std::find(lines.begin(), lines.end(), "Shutdown signal received");
        ASSERT_NE(received, lines.end()) << worker.output();
        // The search starts at the line of the received signal, which proves the order: a "Worker
        // stopped." printed earlier would not count.
        EXPECT_NE(std::find(received, lines.end(), "Worker stopped."), lines.end());
        EXPECT_EQ(lines.back(), "Worker stopped.");
        // Figure for the report; Firefox's exit is part of the stop.
        std::printf("stop after signal %d took %lld ms\n", signal_number,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - sent)
                                               .count()));
    }

    // The worker is a local of the test body, so it is destroyed, and killed if need be, before
    // these two members go away. It never outlives the servers it talks to.
    standins::ProjectServerStandin server;
    standins::AgentEndpoint endpoint;
};

TEST_F(WorkerE2E, InvalidPollIntervalEndsTheStartWithNothingOnStandardOutput) {
    // The site is not started: the worker has to give up before it opens a page, so an address is
    // enough.
    standins::MarketplaceStandin site;
    // One value that is no number, one that is empty and one that is a fraction. An empty variable
    // counts as a bad value here, not as an unset one.
    for (const std::string value : {"abc", "", "1.5"}) {
        SCOPED_TRACE(value);
        // A new process object for each value brings a new directory, so output of the previous
        // round cannot satisfy these checks.
        WorkerProcess worker;
        auto env = environment(site);
        env["POLL_INTERVAL"] = value;
        worker.start(env);
        const auto status = worker.wait_for_exit(30s);
        ASSERT_TRUE(status);
        EXPECT_NE(*status, 0);
        EXPECT_EQ(worker.output(), "");
        EXPECT_NE(worker.errors().find("POLL_INTERVAL"), std::string::npos) << worker.errors();
        // The server's record is not cleared between rounds, so this holds for the values tried so
        // far, not just for the current one.
        EXPECT_TRUE(server.requests().empty());
    }
}

TEST_F(WorkerE2E, ValidSessionStartsPollingAndStopsOnEitherSignal) {
    standins::MarketplaceStandin site(without_login());
    site.start();
    for (const int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_number);
        // Without this the second round's waits would be met at once by requests the first worker
        // made.
        server.http().clear_requests();
        WorkerProcess worker;
        auto env = environment(site);
        env["OSTRELLE_TEST_TIMINGS"] = QUICK_BROWSER_ONLY_TIMINGS;
        worker.start(env);
        // The long limit covers the start of a real Firefox; the wait returns as soon as the line
        // appears.
        ASSERT_TRUE(worker.wait_for_output("Worker started. Polling every 30s...", 120s)) << worker.output()
                                                                                        << worker.errors();
        ASSERT_TRUE(server.wait_for(Endpoint::pending_messages, 1, 30s));
        const auto heartbeat = server.wait_for(Endpoint::heartbeat, 1, 30s);
        // The check has to abort the test, because the next line dereferences the result.
        ASSERT_TRUE(heartbeat);
        EXPECT_EQ(heartbeat->header("X-Agent-Key"), "e2e-key");
        const auto lines = messages_of(worker.output_lines());
        EXPECT_FALSE(contains(lines, "Not logged in. Opening login page \u2014 log in via the browser window..."));
        // The site keeps its requests over both rounds, so a visit to the login page by either
        // worker is caught. Together with the missing log line this shows that the gate was not
        // entered at all.
        for (const auto& request : site.server().requests()) EXPECT_NE(request.path, "/login");
        expect_orderly_stop(worker, signal_number);
    }
}

// The agent key, the marketplace API token and the Sentry DSN stay with the worker: a
// page that breaks out of its content process must not find them in the environment.
TEST_F(WorkerE2E, FirefoxProcessesGetNoSecretOfTheWorker) {
    standins::MarketplaceStandin site(without_login());
    site.start();
    // Distinctive values, so that finding one in a process environment can't be a chance match
    // with something else.
    const std::vector<std::string> secrets = {"agent-secret-4711", "api-token-4712", "dsn-key-4713"};
    auto env = environment(site);
    env["AGENT_API_KEY"] = secrets[0];
    env["freelancer_api_token"] = secrets[1];
    // A DSN on a port where nothing listens: events are dropped, the key is still set.
    env["SENTRY_DSN"] = "http://" + secrets[2] + "@127.0.0.1:9/1";
    env["OSTRELLE_TEST_TIMINGS"] = QUICK_BROWSER_ONLY_TIMINGS;
    WorkerProcess worker;
    worker.start(env);
    ASSERT_TRUE(worker.wait_for_output("Worker started. Polling every 30s...", 120s)) << worker.output()
                                                                                    << worker.errors();
    // The profile lies in the worker's own temp directory, so another Firefox on the host is not
    // picked up by mistake.
    const auto firefox = browser::testing::running_on_profile(worker.directory() / "browser_data");
    ASSERT_FALSE(firefox.empty());
    // Child processes are found through the process group, since they need not carry the profile
    // path on their own command lines.
    const auto processes = browser::testing::running_in_group(firefox.front());
    // The parent, and the content processes it starts for the page.
    EXPECT_GE(processes.size(), 2u);
    for (const pid_t pid : processes) {
        // The kernel separates the entries in this file with NUL bytes, so it is read whole into a
        // string instead of line by line. std::string::find searches past those bytes. A file that
        // can't be opened yields an empty text, in which no secret would be found either; the next
        // check rules that case out.
        std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
        const std::string variables((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Proof that the environment was read, and came through the driver.
        EXPECT_NE(variables.find("MOZ_CRASHREPORTER_DISABLE=1"), std::string::npos) << "process " << pid;
        for (const auto& secret : secrets) EXPECT_EQ(variables.find(secret), std::string::npos) << "process " << pid;
    }
    expect_orderly_stop(worker, SIGTERM);
}

// Another program on the host reaches Firefox's control port first and takes its
// session: the worker says what that means, ends that Firefox and stops with a failure;
// it never bids on a browser someone else drives.
TEST_F(WorkerE2E, ASessionTakenBeforeOursIsASecurityErrorThatStopsTheWorker) {
    standins::MarketplaceStandin site(without_login());
    site.start();
    // Looked up in the test process, whose own environment is not changed, so it yields the real
    // browser and not the wrapper written below.
    const auto firefox = browser::Driver::firefox_executable();
    WorkerProcess worker;
    // Placed in the worker's directory, so it is removed together with it.
    const auto wrapper = worker.directory() / "firefox-with-thief";
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before anything runs it. Its exec replaces the shell, so the process the worker started
    // stays the same one, and "$@" passes on the worker's arguments unchanged.
    std::ofstream(wrapper) << fmt::format("#!/bin/sh\nexec /usr/bin/python3 {} {} \"$@\"\n", SESSION_THIEF,
                                          firefox.string());
    // A newly written file is not executable, and the worker has to be able to run it like a
    // browser.
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    auto env = environment(site);
    // An entry in this map wins over a FIREFOX_BIN inherited from the test run.
    env["FIREFOX_BIN"] = wrapper.string();
    worker.start(env);
    const auto status = worker.wait_for_exit(120s);
    ASSERT_TRUE(status) << worker.output();
    // Status 1 is the general failure here; a log-in that timed out ends with 3 instead, see
    // ReLoginTimeoutEndsWithTheLogInStatus.
    EXPECT_EQ(*status, 1) << worker.output() << worker.errors();
    const auto lines = messages_of(worker.output_lines());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("Security: Another program took the control session of Firefox");
    })) << worker.output();
    EXPECT_EQ(lines.back(), "Worker stopped.") << worker.output();
    // The queue was not even asked for, so no bid could have been started on the taken browser.
    EXPECT_TRUE(server.requests_to(Endpoint::pending_bids).empty());
    EXPECT_TRUE(browser::testing::still_running([&] {
                    return browser::testing::running_on_profile(worker.directory() / "browser_data");
                }).empty())
        << "a Firefox on the worker's profile still runs";
}

TEST_F(WorkerE2E, StartUpLoginGateWithTheRealThirtySecondWait) {
    standins::MarketplaceStandin site;
    // The page has to be in place before the worker's first visit, which may come as soon as the
    // worker runs.
    site.serve_page("/login", SELF_LOGIN_PAGE);
    site.start();
    WorkerProcess worker;
    // No OSTRELLE_TEST_TIMINGS in this environment: the point of the case is the real wait.
    worker.start(environment(site));
    ASSERT_TRUE(worker.wait_for_output("Login detected! Waiting 30s to save session cookies...", 180s))
        << worker.output() << worker.errors();
    const auto detected = std::chrono::steady_clock::now();
    ASSERT_TRUE(worker.wait_for_output("Session saved.", 60s));
    // The clock starts when the test notices the line, up to about 20 ms of polling after it was
    // written, so the measured time can fall a little short of 30 s. One second of slack allows
    // for that.
    EXPECT_GE(std::chrono::steady_clock::now() - detected, 29s);
    ASSERT_TRUE(worker.wait_for_output("Worker started. Polling every 30s...", 60s));
    const auto lines = messages_of(worker.output_lines());
    const std::vector<std::string> expected = {
        "Not logged in. Opening login page \u2014 log in via the browser window...",
        "Login detected! Waiting 30s to save session cookies...",
        "Session saved.",
        "Worker started. Polling every 30s...",
    };
    // Each search goes on from the previous match, so the lines must come in this order while
    // others may stand between them. Once one is missing, the position stays at the end and the
    // later ones are reported as missing too.
    auto at = lines.begin();
    for (const auto& line : expected) {
        at = std::find(at, lines.end(), line);
        EXPECT_NE(at, lines.end()) << "missing in order: " << line << "\n" << worker.output();
    }
    // No heartbeat while the gate waited: the first one comes once the worker polls.
    ASSERT_TRUE(server.wait_for(Endpoint::heartbeat, 1, 30s)) << worker.output();
    // The raw lines are needed here because message_of drops the time stamp that time_of reads.
    const auto raw = worker.output_lines();
    const auto started = std::find_if(raw.begin(), raw.end(), [](const std::string& line) {
        return message_of(line) == "Worker started. Polling every 30s...";
    });
    ASSERT_NE(started, raw.end());
    const auto started_at = time_of(*started);
    ASSERT_TRUE(started_at) << *started;
    for (const auto& heartbeat : server.requests_to(Endpoint::heartbeat))
        EXPECT_GE(heartbeat.received, *started_at) << "a heartbeat came before the worker started polling";
    expect_orderly_stop(worker, SIGTERM);
}

// A session that expires under a polling worker: the failed bids make it re-check the
// log-in, nobody logs in again, and the worker ends as after the start-up gate's
// time-out, with the status a supervisor shows as a failure and does not restart.
TEST_F(WorkerE2E, ReLoginTimeoutEndsWithTheLogInStatus) {
    standins::MarketplaceStandin site;
    site.serve_page("/login", SELF_LOGIN_PAGE);
    site.start();
    WorkerProcess worker;
    auto env = environment(site);
    // Built from the bare members because it adds a limit on the gate's tries; with few tries the
    // time-out is reached within the test's patience.
    env["OSTRELLE_TEST_TIMINGS"] = "{" + CYCLE_AND_GATE_MEMBERS + R"(, "login_gate_tries": 5, )" + QUICK_BROWSER_TIMINGS + "}";
    env["POLL_INTERVAL"] = "1";
    worker.start(env);
    ASSERT_TRUE(worker.wait_for_output("Worker started. Polling every 1s...", 180s)) << worker.output() << worker.errors();

    // First the session goes, then the login page loses its script, and the bids are published
    // last. While the queue is empty the worker has no bid to place, so the first one it tries
    // already meets the expired session and a page that logs nobody in.
    site.expire_sessions();
    site.serve_page("/login", "<!doctype html><title>Log in</title><p>Log in</p>");
    json::array bids;
    for (int i = 0; i < 5; ++i) {
        // The number serves both sides: for i = 0 the site gets project "301" and the queue gets
        // bid "r301" for project 301. The last pair is 305.
        const auto id = std::to_string(301 + i);
        site.set_project(standins::default_project(id));
        bids.push_back(json::object{{"id", "r" + id}, {"freelancer_project_id", 301 + i}, {"title", "Expired"},
                                    {"bid_amount", 40}, {"description", "Hi"}});
    }
    server.set_pending_bids(bids);

    const auto status = worker.wait_for_exit(300s);
    ASSERT_TRUE(status) << worker.output();
    EXPECT_EQ(*status, 3) << worker.output() << worker.errors();
    const auto lines = messages_of(worker.output_lines());
    const std::vector<std::string> expected = {"Too many failures, checking login...", "Session expired. Opening login page...",
                                               "Re-login timeout. Stopping.", "Worker stopped."};
    auto at = lines.begin();
    for (const auto& line : expected) {
        at = std::find(at, lines.end(), line);
        EXPECT_NE(at, lines.end()) << "missing in order: " << line << "\n" << worker.output();
    }
    // A failed bid must not be reported as placed.
    EXPECT_TRUE(server.requests_to(Endpoint::bid_placed).empty());
    std::ifstream state(worker.directory() / "worker_state");
    std::string state_line;
    std::getline(state, state_line);
    // If the file is missing, getline leaves the string empty and the comparison fails.
    EXPECT_EQ(state_line, "stopped: log-in timed out");
}

TEST_F(WorkerE2E, FullCycleLikeTheWorkedTrace) {
    standins::MarketplaceStandin site(without_login());
    auto broken = standins::default_project("101");
    // This project's page has no form to bid with, so the first bid fails. It comes before the
    // good one to show that a failure does not end the cycle.
    broken.variants = {"no_bid_form"};
    site.set_project(broken);
    site.set_project(standins::default_project("102"));
    site.set_project(standins::default_project("103"));
    site.start();
    server.set_pending_bids(json::parse(R"([
      {"id": "a1", "freelancer_project_id": 101, "title": "Scrape product prices from three shops",
       "bid_amount": 150, "description": "I can scrape them"},
      {"id": "a2", "freelancer_project_id": 102, "title": "Landing page fixes", "bid_amount": 80.5,
       "description": "I can fix it"}])"));
    server.set_pending_messages(json::parse(R"([
      {"id": "a3", "freelancer_project_id": 103, "title": "Data entry", "message": "Hello, happy to help."}])"));

    WorkerProcess worker;
    auto env = environment(site);
    env["OSTRELLE_TEST_TIMINGS"] = SHORT_TIMINGS;
    // A long pause after the first cycle, so that a second one does not add requests and statuses
    // while the exact counts below are checked.
    env["POLL_INTERVAL"] = "60";
    worker.start(env);
    ASSERT_TRUE(worker.wait_for_output("FL#103 \u2014 message sent", 300s)) << worker.output() << worker.errors();

    const auto lines = messages_of(worker.output_lines());
    // The amounts are printed with two decimals: 150 becomes $150.00 and 80.5 becomes $80.50.
    const std::vector<std::string> expected = {
        "Found 2 pending bid(s)",
        "Placing bid on FL#101: Scrape product prices from three shops \u2014 $150.00 / 1d",
        "Placing bid on FL#102: Landing page fixes \u2014 $80.50 / 1d",
        "FL#102 \u2014 bid placed and marked (sponsored)",
        "Found 1 pending message(s) to send",
        "Sending message on FL#103: Data entry",
        "FL#103 \u2014 message sent, owner_id=500103",
    };
    auto at = lines.begin();
    for (const auto& line : expected) {
        at = std::find(at, lines.end(), line);
        EXPECT_NE(at, lines.end()) << "missing in order: " << line << "\n" << worker.output();
    }
    // Only the start is compared, since the reason for the failure follows it.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("FL#101 \u2014 failed: "); }));

    const auto placed = server.requests_to(Endpoint::bid_placed);
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].target, "/api/v1/projects/a2/bid-placed");
    // The body is compared as text, including the space after the colon, not as parsed JSON.
    EXPECT_EQ(placed[0].body, R"({"sponsored": true})");
    const auto sent = server.wait_for(Endpoint::message_sent, 1, 5s);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->body, R"({"owner_id": 500103})");

    const auto site_record = site.record();
    ASSERT_EQ(site_record.bids.size(), 1u);
    // The form receives a whole amount: 80.5 from the queue arrives on the site as 80, while the
    // log and the status message keep 80.5.
    EXPECT_EQ(site_record.bids[0].amount, "80");
    EXPECT_TRUE(site_record.bids[0].sponsored);
    ASSERT_EQ(site_record.messages.size(), 1u);
    EXPECT_EQ(site_record.messages[0].text, "Hello, happy to help.");

    const auto seen = statuses();
    std::vector<std::string> kinds;
    for (const auto& status : seen) kinds.emplace_back(status.at("status").as_string());
    // One "online" for the start, then a busy and idle pair for each of the two bids. The failed
    // bid returns to idle as well, and sending the message adds no status.
    EXPECT_EQ(kinds, (std::vector<std::string>{"online", "busy", "idle", "busy", "idle"}));
    // The check above does not abort the test, so the size is tested again before indexing.
    if (seen.size() == 5) {
        EXPECT_EQ(json::serialize(seen[1].at("detail")),
                  R"({"fl_id":101,"title":"Scrape product prices from three shops","amount":150})");
        EXPECT_EQ(seen[3].at("detail").at("amount"), json::value(80.5));
    }
    // The raw text is searched because parsing would discard the space after the colon.
    const auto messages = endpoint.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const standins::ReceivedMessage& m) {
        return m.text.find(R"("amount": 80.5)") != std::string::npos;
    }));
    expect_orderly_stop(worker, SIGTERM);
}

TEST_F(WorkerE2E, HandlersKeepTheWorkerRunning) {
    standins::MarketplaceStandin site(without_login());
    site.set_project(standins::default_project("201"));
    site.start();
    // Cycle 1: the bid queue fails (no message fetch). Cycle 2: a bid whose report is
    // answered 204 (no message fetch, status stays busy). Cycle 3: the message queue
    // fails.
    server.set_fault_once(Endpoint::pending_bids, faults::status(500));
    server.set_fault_once(Endpoint::bid_placed, faults::empty(204));
    server.set_pending_bids(json::parse(
        R"([{"id": "b1", "freelancer_project_id": 201, "title": "Logo", "bid_amount": 40, "description": "Hi"}])"));

    WorkerProcess worker;
    auto env = environment(site);
    env["OSTRELLE_TEST_TIMINGS"] = SHORT_TIMINGS_QUICK_BROWSER;
    env["POLL_INTERVAL"] = "1";
    worker.start(env);
    ASSERT_TRUE(worker.wait_for_output("API error: ", 120s)) << worker.output() << worker.errors();
    ASSERT_TRUE(worker.wait_for_output("Unexpected error: ", 120s)) << worker.output();
    // Busy was the last status after the failed report.
    EXPECT_EQ(statuses().back().at("status"), "busy");
    // Emptying the bid queue lets the next cycles get past the bids to the message fetch, where
    // the 503 set below is waiting.
    server.set_pending_bids(json::array{});
    server.set_fault_once(Endpoint::pending_messages, faults::status(503));
    ASSERT_TRUE(worker.wait_for_output("Message sending error: ", 60s)) << worker.output();

    // The first two cycles made no message fetch.
    const auto requests = server.requests();
    // Heartbeats and other calls are left out, because their timing would shift the positions
    // checked below.
    std::vector<Endpoint> queue_calls;
    for (const auto& request : requests) {
        // A request that matches no endpoint gives an empty result, which equals none of the three
        // values, so the dereference below is reached with a value in place.
        const auto e = standins::ProjectServerStandin::endpoint_of(request);
        if (e == Endpoint::pending_bids || e == Endpoint::pending_messages || e == Endpoint::bid_placed)
            queue_calls.push_back(*e);
    }
    // At least four, not exactly: the worker goes on polling while the test looks.
    ASSERT_GE(queue_calls.size(), 4u);
    // Traced by cycle: the fetch answered 500, the second fetch, its report answered 204, the
    // third fetch. A message fetch in either of the first two cycles would show up among these
    // four.
    EXPECT_EQ(queue_calls[0], Endpoint::pending_bids);
    EXPECT_EQ(queue_calls[1], Endpoint::pending_bids);
    EXPECT_EQ(queue_calls[2], Endpoint::bid_placed);
    EXPECT_EQ(queue_calls[3], Endpoint::pending_bids);
    // The unexpected error carries its trace on the following line.
    const auto output = worker.output();
    // The search for the trace starts here, so a "BodyError" printed earlier does not count.
    const auto unexpected = output.find("Unexpected error: ");
    EXPECT_NE(output.find("BodyError", unexpected), std::string::npos) << output;
    expect_orderly_stop(worker, SIGTERM);
}

}  // namespace
}  // namespace ostrelle::e2e
