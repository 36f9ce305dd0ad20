// Tests of reading a worker's console log into a run's timeline.
#include <sstream>

#include <gtest/gtest.h>

#include "tool/run_timeline.hpp"

namespace ostrelle::tool {
namespace {

// Takes the log as text, so a case can be written in the test itself. It goes through the same
// reader as a file would, and so covers the parsing of lines before build_timeline sees the
// records.
std::vector<LogRecord> records_of(const std::string& log) {
    std::istringstream in(log);
    return read_console_log(in);
}

// Two runs of one worker, the first killed in the middle of a message (no "Worker
// stopped."), the second stopped by a signal; a bid whose report failed; a message
// queue that could not be fetched; journalctl's prefix on the second run's lines.
const std::string TWO_RUNS = R"(2026-12-15 09:58:00,000 [INFO] shared.ws_client: WS connected: bidder
2026-12-15 09:58:01,000 [INFO] bidder.browser: Browser started
2026-12-15 09:58:02,500 [INFO] bidder.browser: Session valid
2026-12-15 09:58:15,000 [INFO] bidder: Worker started. Polling every 30s...
2026-12-15 09:58:16,000 [INFO] bidder: Found 2 pending bid(s)
2026-12-15 09:58:16,100 [INFO] bidder: Placing bid on FL#101: Scrape — prices <b>now</b> — $150.00 / 1d
2026-12-15 09:58:20,000 [INFO] bidder.browser: Screenshot saved: /srv/a/screenshots/20261215_085820_bid_101_prefill.png
2026-12-15 09:58:40,100 [INFO] bidder.browser: Screenshot saved: /srv/a/screenshots/20261215_085840_bid_101_no_submit.png
2026-12-15 09:58:40,200 [ERROR] bidder: FL#101 — failed: Could not find submit button
2026-12-15 09:58:45,300 [INFO] bidder: Placing bid on FL#102: Landing page fixes — $80.50 / 1d
2026-12-15 09:59:05,300 [INFO] bidder.browser: Bid placed successfully on FL#102
2026-12-15 09:59:05,400 [ERROR] bidder: Unexpected error: HTTP 200 answer is not JSON for POST http://x/bid-placed
std::runtime_error: HTTP 200 answer is not JSON
  caused by: empty body
2026-12-15 10:00:00,000 [ERROR] bidder: Message sending error: HTTP 500 Internal Server Error for GET http://x/pending-messages
2026-12-15 10:30:00,000 [INFO] bidder: Sending message on FL#103: Data entry
2026-12-15 10:30:01,000 [INFO] bidder.browser: Screenshot saved: /srv/a/screenshots/20261215_093001_msg_before_103.png
Dec 15 10:40:00 host bid_worker[77]: 2026-12-15 10:40:00,000 [INFO] bidder.browser: Browser started
Dec 15 10:40:05 host bid_worker[77]: 2026-12-15 10:40:05,000 [ERROR] bidder.browser: Session expired — need to re-login
Dec 15 10:40:05 host bid_worker[77]: 2026-12-15 10:40:05,100 [INFO] bidder.browser: Screenshot saved: /srv/a/screenshots/20261215_094005_login_required.png
Dec 15 10:40:05 host bid_worker[77]: 2026-12-15 10:40:05,200 [INFO] bidder: Not logged in. Opening login page — log in via the browser window...
Dec 15 10:41:00 host bid_worker[77]: 2026-12-15 10:41:00,000 [INFO] bidder: Login detected! Waiting 30s to save session cookies...
Dec 15 10:41:30 host bid_worker[77]: 2026-12-15 10:41:30,000 [INFO] bidder: Session saved.
Dec 15 10:41:45 host bid_worker[77]: 2026-12-15 10:41:45,000 [INFO] bidder: Worker started. Polling every 30s...
Dec 15 10:42:00 host bid_worker[77]: 2026-12-15 10:42:00,000 [INFO] bidder: Sending message on FL#103: Data entry
Dec 15 12:42:30 host bid_worker[77]: 2026-12-15 12:42:30,000 [INFO] bidder: FL#103 — message sent, owner_id=42
Dec 15 12:42:40 host bid_worker[77]: 2026-12-15 12:42:40,000 [INFO] bidder: Shutdown signal received
Dec 15 12:42:41 host bid_worker[77]: 2026-12-15 12:42:41,000 [INFO] bidder.browser: Browser stopped
Dec 15 12:42:41 host bid_worker[77]: 2026-12-15 12:42:41,500 [INFO] bidder: Worker stopped.
)";

TEST(RunTimeline, ItemsCarryTheirOutcomesErrorsDurationsAndOwnScreenshots) {
    const auto timeline = build_timeline(records_of(TWO_RUNS));
    // Four items from three projects: the message on FL#103 is begun once in each run, and the
    // second start is a new item and not a continuation of the first.
    ASSERT_EQ(timeline.items.size(), 4u);

    const auto& failed = timeline.items[0];
    EXPECT_EQ(failed.kind, "bid");
    EXPECT_EQ(failed.project, "FL#101");
    // The title has a dash of its own, so the amount must be split off at the last one: "Scrape —
    // prices <b>now</b> — $150.00 / 1d" leaves the first two parts together.
    EXPECT_EQ(failed.title, "Scrape \u2014 prices <b>now</b>");
    EXPECT_EQ(failed.amount, "$150.00");
    EXPECT_EQ(failed.outcome, "failed");
    EXPECT_EQ(failed.error, "Could not find submit button");
    ASSERT_TRUE(failed.duration_seconds);
    // From the start at 09:58:16,100 to the failure at 09:58:40,200 is 24.1 seconds.
    EXPECT_DOUBLE_EQ(*failed.duration_seconds, 24.1);
    EXPECT_EQ(failed.screenshots, (std::vector<std::string>{"/srv/a/screenshots/20261215_085820_bid_101_prefill.png",
                                                            "/srv/a/screenshots/20261215_085840_bid_101_no_submit.png"}));

    const auto& broken_off = timeline.items[1];
    // The log says that the bid was placed, but the error 0.1 seconds later came before the item
    // was closed, so it decides the outcome.
    EXPECT_EQ(broken_off.outcome, "error");
    // The error is the text of the log line alone; the two lines after it, which have no time of
    // their own, are not joined to it.
    EXPECT_EQ(broken_off.error, "HTTP 200 answer is not JSON for POST http://x/bid-placed");

    const auto& killed = timeline.items[2];
    EXPECT_EQ(killed.kind, "message");
    EXPECT_EQ(killed.outcome, "unfinished");
    // With no outcome line the item ends at the last record of its run, here the screenshot taken
    // one second after the start.
    EXPECT_EQ(killed.ended, "2026-12-15 10:30:01,000");
    EXPECT_EQ(killed.screenshots.size(), 1u);

    const auto& sent = timeline.items[3];
    EXPECT_EQ(sent.outcome, "sent");
    EXPECT_EQ(sent.owner_id, "42");
    // The login screenshot of this run was saved at 10:40:05, before the message began at
    // 10:42:00, so it must not be counted as the item's.
    EXPECT_TRUE(sent.screenshots.empty());
}

TEST(RunTimeline, RunsEndWithTheirReasonsAndLoginEventsKeepTheirScreenshots) {
    const auto timeline = build_timeline(records_of(TWO_RUNS));
    ASSERT_EQ(timeline.runs.size(), 2u);
    // The run starts with the connection line, one second before "Browser started". The second run
    // has no such line and begins with its browser.
    EXPECT_EQ(timeline.runs[0].started, "2026-12-15 09:58:00,000");
    EXPECT_EQ(timeline.runs[0].start, "saved session was valid");
    // A run that was cut off ends at its last record, not at the start of the next one.
    EXPECT_EQ(timeline.runs[0].ended, "2026-12-15 10:30:01,000");
    EXPECT_EQ(timeline.runs[0].stop, "ended without \"Worker stopped.\" (killed or crashed)");
    // The session had expired, and the login was then detected, so the start is named after the
    // way it ended and not after the first check.
    EXPECT_EQ(timeline.runs[1].start, "logged in through the browser window");
    EXPECT_EQ(timeline.runs[1].polling_since, "2026-12-15 10:41:45,000");
    EXPECT_EQ(timeline.runs[1].stop, "stop signal (SIGTERM or SIGINT)");

    std::vector<std::string> outcomes;
    for (const auto& event : timeline.logins) outcomes.push_back(event.outcome);
    // The log has two error lines of this sort but one "cycle error" here: the one at 09:59:05
    // ended the bid on FL#102 and is kept as that item's error.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"valid", "cycle error", "expired", "login page opened", "logged in",
                                                  "session saved"}));
    // Index 2 is the expired session; its screenshot was logged 0.1 seconds after it and is tied
    // to that event.
    EXPECT_EQ(timeline.logins[2].screenshots,
              std::vector<std::string>{"/srv/a/screenshots/20261215_094005_login_required.png"});
    EXPECT_EQ(timeline.first_time, "2026-12-15 09:58:00,000");
    // The time comes from the worker's own stamp, with its milliseconds, and not from the
    // journal's prefix in front of it.
    EXPECT_EQ(timeline.last_time, "2026-12-15 12:42:41,500");
}

TEST(RunTimeline, StopReasons) {
    // The browser's start is enough to open a run. No line about a valid session or polling
    // follows it, which is why all the cases share the same start text.
    const std::string prefix = "2026-12-15 08:00:00,000 [INFO] bidder.browser: Browser started\n";
    // "Worker stopped." with no reason before it means an error. Without that line the last run
    // counts as still running, unlike the first run of TWO_RUNS, which another run follows. The
    // Firefox case has no such line either, yet its own message decides.
    const struct {
        std::string lines;
        std::string stop;
    } cases[] = {
        {"2026-12-15 08:05:00,000 [ERROR] bidder: Login timeout. Exiting.\n"
         "2026-12-15 08:05:01,000 [INFO] bidder: Worker stopped.\n",
         "no log-in within the login gate"},
        {"2026-12-15 08:05:00,000 [ERROR] bidder: Re-login timeout. Stopping.\n"
         "2026-12-15 08:05:01,000 [INFO] bidder: Worker stopped.\n",
         "no re-login within the login gate"},
        {"2026-12-15 08:05:01,000 [INFO] bidder: Worker stopped.\n",
         "an error ended it (its report is on standard error)"},
        {"2026-12-15 08:05:01,000 [INFO] bidder: Found 1 pending bid(s)\n", "still running when the log ends"},
        {"2026-12-15 08:05:00,000 [ERROR] bidder: Firefox ended unexpectedly (connection closed); stopping so that a "
         "fresh worker can start\n",
         "Firefox ended unexpectedly"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stop);
        const auto timeline = build_timeline(records_of(prefix + c.lines));
        // Guards the index below, and shows that the lines of a case do not open a second run.
        ASSERT_EQ(timeline.runs.size(), 1u);
        EXPECT_EQ(timeline.runs[0].stop, c.stop);
        EXPECT_EQ(timeline.runs[0].start, "never reached the poll cycle");
    }
}

TEST(RunTimeline, OutcomesPerHourFillTheEmptyHoursBetween) {
    // An item counts in the hour in which it ended: the last message began at 10:42 and was sent
    // at 12:42, so it belongs to hour 12.
    const auto hours = outcomes_per_hour(build_timeline(records_of(TWO_RUNS)));
    std::vector<std::string> keys;
    for (const auto& [hour, counts] : hours) keys.push_back(hour);
    // The keys have a fixed width with the date first, so their order as text is their order in
    // time.
    EXPECT_EQ(keys, (std::vector<std::string>{"2026-12-15 09", "2026-12-15 10", "2026-12-15 11", "2026-12-15 12"}));
    EXPECT_EQ(hours.at("2026-12-15 09").at("failed"), 1);
    EXPECT_EQ(hours.at("2026-12-15 09").at("error"), 1);
    EXPECT_EQ(hours.at("2026-12-15 10").at("unfinished"), 1);
    // The empty hour has an entry with no counts, so a chart drawn from it keeps its gap. Were it
    // left out, at() would throw here.
    EXPECT_TRUE(hours.at("2026-12-15 11").empty());
    EXPECT_EQ(hours.at("2026-12-15 12").at("sent"), 1);
}

}  // namespace
}  // namespace ostrelle::tool
