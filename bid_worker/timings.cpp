// The worker's timings, with OSTRELLE_TEST_TIMINGS read for tests.
#include "bid_worker/timings.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

namespace ostrelle::bid_worker {

namespace json = boost::json;

namespace {

// Zero is allowed and means no wait. A negative number such as -1, a fraction such as 2.5 and a
// quoted "20" all reach the throw, which names the key.
long long whole_number(const json::value& value, std::string_view key) {
    if (const auto* i = value.if_int64(); i && *i >= 0) return *i;
    if (const auto* u = value.if_uint64()) return static_cast<long long>(*u);
    throw std::invalid_argument(
        fmt::format("{}: \"{}\" must be a non-negative whole number", TEST_TIMINGS_VARIABLE, key));
}

// Ties a JSON key to a pointer to member, so that one lookup loop can fill the fields of both
// WorkerTimings and BrowserTimings.
template <class Record>
struct Duration {
    std::string_view key;
    milliseconds Record::*field;
};

// The keys accepted inside "browser". A new field of BrowserTimings needs a row here before tests
// can set it; until then its key is refused as unknown.
const Duration<BrowserTimings> BROWSER_DURATIONS[] = {
    {"cascade_wait_ms", &BrowserTimings::cascade_wait},
    {"popup_wait_ms", &BrowserTimings::popup_wait},
    {"popup_pause_ms", &BrowserTimings::popup_pause},
    {"login_check_navigation_ms", &BrowserTimings::login_check_navigation},
    {"login_check_idle_ms", &BrowserTimings::login_check_idle},
    {"project_navigation_ms", &BrowserTimings::project_navigation},
    {"project_idle_ms", &BrowserTimings::project_idle},
    {"after_open_pause_ms", &BrowserTimings::after_open_pause},
    {"sponsored_scroll_pause_ms", &BrowserTimings::sponsored_scroll_pause},
    {"sponsored_click_pause_ms", &BrowserTimings::sponsored_click_pause},
    {"before_prefill_shot_pause_ms", &BrowserTimings::before_prefill_shot_pause},
    {"after_submit_pause_ms", &BrowserTimings::after_submit_pause},
    {"after_submit_idle_ms", &BrowserTimings::after_submit_idle},
    {"payment_pause_ms", &BrowserTimings::payment_pause},
    {"payment_idle_ms", &BrowserTimings::payment_idle},
    {"success_indicator_wait_ms", &BrowserTimings::success_indicator_wait},
    {"edit_indicator_wait_ms", &BrowserTimings::edit_indicator_wait},
    {"chat_open_pause_ms", &BrowserTimings::chat_open_pause},
    {"message_fill_pause_ms", &BrowserTimings::message_fill_pause},
    {"message_sent_pause_ms", &BrowserTimings::message_sent_pause},
    {"bids_tab_pause_ms", &BrowserTimings::bids_tab_pause},
    {"bids_tab_idle_ms", &BrowserTimings::bids_tab_idle},
    {"scroll_pause_ms", &BrowserTimings::scroll_pause},
};

// Returns false for a key that is not in the table instead of throwing, because the two callers
// word that error differently: one puts "browser." before the key. A known key with a bad value
// throws from whole_number.
template <class Record, std::size_t N>
bool apply_duration(Record& record, const Duration<Record> (&durations)[N], std::string_view key,
                    const json::value& value) {
    for (const auto& d : durations) {
        if (d.key != key) continue;
        record.*d.field = milliseconds(whole_number(value, key));
        return true;
    }
    return false;
}

// Changes only the fields whose keys are present; the others keep the values that timings came in
// with. An unknown key is an error, so a misspelt name in a test cannot silently leave a long
// default wait in place.
void apply_browser_timings(BrowserTimings& timings, const json::value& value) {
    const auto* object = value.if_object();
    if (!object) throw std::invalid_argument(fmt::format("{}: \"browser\" must be a JSON object", TEST_TIMINGS_VARIABLE));
    for (const auto& [key, item] : *object) {
        if (!apply_duration(timings, BROWSER_DURATIONS, std::string_view(key), item))
            throw std::invalid_argument(
                fmt::format("{}: unknown key \"browser.{}\"", TEST_TIMINGS_VARIABLE, std::string_view(key)));
    }
}

}  // namespace

WorkerTimings timings_from_json(std::string_view json_text) {
    json::value parsed;
    try {
        // The parser's own exception is turned into std::invalid_argument, so callers get one
        // exception type for every bad setting and a text that names the variable.
        parsed = json::parse(json_text);
    } catch (const std::exception& e) {
        throw std::invalid_argument(fmt::format("{} is not valid JSON: {}", TEST_TIMINGS_VARIABLE, e.what()));
    }
    const auto* object = parsed.if_object();
    if (!object) throw std::invalid_argument(fmt::format("{} must be a JSON object", TEST_TIMINGS_VARIABLE));

    // Starts from the defaults and overwrites field by field. With {"record_pause_ms": 20,
    // "login_gate_tries": 3} the bid pause drops from 5000 to 20 ms, the gate makes 3 tries
    // instead of 150, and everything else stays. Any error throws before the return, so no caller
    // receives a half-applied record.
    WorkerTimings timings;
    const Duration<WorkerTimings> durations[] = {
        {"login_page_timeout_ms", &WorkerTimings::login_page_timeout},
        {"login_gate_interval_ms", &WorkerTimings::login_gate_interval},
        {"session_save_wait_ms", &WorkerTimings::session_save_wait},
        {"record_pause_ms", &WorkerTimings::record_pause},
        {"poll_tick_ms", &WorkerTimings::poll_tick},
        {"heartbeat_interval_ms", &WorkerTimings::heartbeat_interval},
        {"heartbeat_timeout_ms", &WorkerTimings::heartbeat_timeout},
        {"queue_call_timeout_ms", &WorkerTimings::queue_call_timeout},
        {"improve_timeout_ms", &WorkerTimings::improve_timeout},
        {"telemetry_flush_timeout_ms", &WorkerTimings::telemetry_flush_timeout},
        {"loop_drain_timeout_ms", &WorkerTimings::loop_drain_timeout},
        {"channel_backoff_second_ms", &WorkerTimings::channel_backoff_second},
    };
    for (const auto& [key, value] : *object) {
        // This is a count and not a duration, so it is an int field that the milliseconds table
        // cannot hold.
        if (key == "login_gate_tries") {
            timings.login_gate_tries = static_cast<int>(whole_number(value, key));
            continue;
        }
        // The one nested object; its keys are looked up in BROWSER_DURATIONS and not in the local
        // table.
        if (key == "browser") {
            apply_browser_timings(timings.browser, value);
            continue;
        }
        if (!apply_duration(timings, durations, std::string_view(key), value))
            throw std::invalid_argument(
                fmt::format("{}: unknown key \"{}\"", TEST_TIMINGS_VARIABLE, std::string_view(key)));
    }
    return timings;
}

WorkerTimings load_worker_timings() {
    // getenv needs a terminated C string, which a string_view does not promise, hence the
    // temporary std::string.
    const char* value = std::getenv(std::string(TEST_TIMINGS_VARIABLE).c_str());
    // A variable that is set but empty is not treated as unset: its text goes to the parser, which
    // rejects it, and the error reaches the caller.
    return value ? timings_from_json(value) : WorkerTimings{};
}

}  // namespace ostrelle::bid_worker
