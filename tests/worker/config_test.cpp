// Worker configuration tests.
#include <map>
#include <stdexcept>

#include <gtest/gtest.h>

#include "bid_worker/config.hpp"
#include "bid_worker/timings.hpp"

namespace ostrelle::bid_worker {
namespace {

// Gives the loaders a lookup over a fixed map in place of the process environment. A name missing
// from the map gives nullopt, while a name mapped to empty text gives that text, and the loaders
// treat the two differently. The map is moved into the lambda, so the lookup stays valid after
// this call.
Environment environment(std::map<std::string, std::string> values) {
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        const auto it = values.find(std::string(name));
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

// Zero and negative numbers pass the parser, so a result of parse_poll_interval is not necessarily
// a usable wait.
TEST(PollInterval, ReadsSignedWholeNumbersWithWhiteSpaceAround) {
    const std::pair<std::string, long long> cases[] = {
        {"30", 30}, {" 42 ", 42}, {"\t7\n", 7}, {"+5", 5}, {"-3", -3}, {"0", 0}, {"007", 7},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_poll_interval(text), expected) << '"' << text << '"';
}

// One sign at most, directly before the digits, and nothing after them but white space. The twenty
// nines exceed a 64-bit long long (about 9.2e18); that too must come out as std::invalid_argument,
// since another exception type would escape the catch and fail the test.
TEST(PollInterval, RejectsEverythingElseWithTheTextInTheError) {
    for (const std::string text : {"", " ", "abc", "1.5", "5s", "- 5", "+-5", "--5", "1 2", "99999999999999999999"}) {
        try {
            parse_poll_interval(text);
            ADD_FAILURE() << "accepted \"" << text << '"';
        } catch (const std::invalid_argument& e) {
            // The error has to name the variable, so that whoever set it knows which one to
            // correct.
            EXPECT_NE(std::string(e.what()).find("POLL_INTERVAL"), std::string::npos);
        }
    }
}

// Unlike the poll interval, this value is not trimmed (" true" is false), and an unknown word
// means false instead of an error.
TEST(Headless, TrueOnlyForTrueInAnyCase) {
    const std::pair<std::string, bool> cases[] = {
        {"true", true}, {"TRUE", true}, {"True", true}, {"1", false}, {"yes", false}, {" true", false}, {"", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_headless(text), expected) << '"' << text << '"';
}

// Without OSTRELLE_STATE_DIR both directories hang off worker_dir().
TEST(WorkerConfig, DefaultsWhenNothingIsSet) {
    const auto config = load_worker_config(environment({}));
    EXPECT_EQ(config.API_BASE, "https://ostrelle.example.com/api/v1");
    EXPECT_EQ(config.POLL_INTERVAL, 30);
    EXPECT_FALSE(config.HEADLESS);
    EXPECT_EQ(config.FREELANCER_BASE, "https://www.freelancer.com");
    EXPECT_EQ(config.BROWSER_DATA_DIR, worker_dir() / "browser_data");
    EXPECT_EQ(config.SCREENSHOT_DIR, worker_dir() / "screenshots");
    const auto keys = load_worker_keys(environment({}));
    EXPECT_EQ(keys.AGENT_API_KEY, "");
    EXPECT_EQ(keys.PROJECTS_API_URL, "https://ostrelle.example.com");
}

// Defaults stand in for missing variables, not for empty ones. An empty POLL_INTERVAL therefore
// reaches the parser and throws instead of falling back to 30.
TEST(WorkerConfig, AnEmptyValueCountsAsSet) {
    const auto config = load_worker_config(environment({{"OSTRELLE_API", ""}, {"HEADLESS", "TRUE"}}));
    EXPECT_EQ(config.API_BASE, "");
    EXPECT_TRUE(config.HEADLESS);
    EXPECT_EQ(load_worker_keys(environment({{"PROJECTS_API_URL", ""}})).PROJECTS_API_URL, "");
    EXPECT_THROW(load_worker_config(environment({{"POLL_INTERVAL", ""}})), std::invalid_argument);
}

// API_BASE keeps its trailing slash, so code that appends a path to it has to allow for one. The
// interval is parsed, which is why " 5 " loses its spaces.
TEST(WorkerConfig, TakesOverridesVerbatim) {
    const auto config = load_worker_config(environment({{"OSTRELLE_API", "http://127.0.0.1:9/api/v1/"},
                                                        {"POLL_INTERVAL", " 5 "},
                                                        {"FREELANCER_BASE", "http://127.0.0.1:8123"}}));
    EXPECT_EQ(config.API_BASE, "http://127.0.0.1:9/api/v1/");
    EXPECT_EQ(config.POLL_INTERVAL, 5);
    EXPECT_EQ(config.FREELANCER_BASE, "http://127.0.0.1:8123");
}

// An empty value is rejected like the other relative paths and does not fall back to worker_dir().
TEST(WorkerConfig, StateDirectoryHoldsTheProfileAndScreenshotsWhenSet) {
    const auto config = load_worker_config(environment({{"OSTRELLE_STATE_DIR", "/var/lib/ostrelle/alice"}}));
    EXPECT_EQ(config.BROWSER_DATA_DIR, "/var/lib/ostrelle/alice/browser_data");
    EXPECT_EQ(config.SCREENSHOT_DIR, "/var/lib/ostrelle/alice/screenshots");
    for (const std::string relative : {"", "state", "./alice"}) {
        try {
            load_worker_config(environment({{"OSTRELLE_STATE_DIR", relative}}));
            ADD_FAILURE() << "accepted \"" << relative << '"';
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("OSTRELLE_STATE_DIR must be an absolute path"), std::string::npos)
                << e.what();
        }
    }
}

// One trailing slash is dropped here, unlike in API_BASE. Of the rejected values, "freelancer" has
// no scheme and "/login" is a bare path, so neither yields a host.
TEST(WorkerConfig, MarketplaceOriginNeedsAHost) {
    EXPECT_EQ(load_worker_config(environment({{"FREELANCER_BASE", "http://127.0.0.1:8123/"}})).FREELANCER_BASE,
              "http://127.0.0.1:8123");
    for (const std::string origin : {"", "freelancer", "/login"})
        EXPECT_THROW(load_worker_config(environment({{"FREELANCER_BASE", origin}})), std::invalid_argument) << origin;
}

TEST(MarketplaceDomain, HostWithPortWithoutWww) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://www.freelancer.com", "freelancer.com"},
        {"https://WWW.Freelancer.com/", "freelancer.com"},
        {"http://127.0.0.1:8123", "127.0.0.1:8123"},
        {"http://localhost:80", "localhost:80"},
    };
    for (const auto& [origin, domain] : cases) EXPECT_EQ(marketplace_domain(origin), domain) << origin;
}

// Durations carry the suffix _ms in the JSON but not in the field name, while login_gate_tries is
// a plain count. Zero is a valid pause. Fields that the text leaves out keep the value of a
// default-constructed struct, in the nested browser part too.
TEST(WorkerTimings, TestSeamShortensNamedValuesOnly) {
    const auto timings = timings_from_json(
        R"({"record_pause_ms": 20, "login_gate_tries": 3, "poll_tick_ms": 0,
            "browser": {"popup_wait_ms": 100, "scroll_pause_ms": 20}})");
    EXPECT_EQ(timings.record_pause, std::chrono::milliseconds(20));
    EXPECT_EQ(timings.login_gate_tries, 3);
    EXPECT_EQ(timings.poll_tick, std::chrono::milliseconds(0));
    EXPECT_EQ(timings.session_save_wait, WorkerTimings{}.session_save_wait);
    EXPECT_EQ(timings.browser.popup_wait, std::chrono::milliseconds(100));
    EXPECT_EQ(timings.browser.scroll_pause, std::chrono::milliseconds(20));
    EXPECT_EQ(timings.browser.after_submit_pause, BrowserTimings{}.after_submit_pause);
}

// Names are checked per level: record_pause_ms is known at the top but refused inside "browser",
// and record_pause without its suffix is refused as well. A misspelt name thus fails at once
// instead of leaving a default pause in force.
TEST(WorkerTimings, TestSeamRejectsWhatItCannotApply) {
    for (const std::string text : {"[]", "{", R"({"record_pause": 20})", R"({"record_pause_ms": -1})",
                                   R"({"record_pause_ms": "20"})", R"({"login_gate_tries": 1.5})",
                                   R"({"browser": 100})", R"({"browser": {"record_pause_ms": 20}})"}) {
        EXPECT_THROW(timings_from_json(text), std::invalid_argument) << text;
    }
}

}  // namespace
}  // namespace ostrelle::bid_worker
