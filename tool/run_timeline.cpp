// Follows the worker's own log lines (poll cycle, login gate, browser, shutdown) to
// rebuild what happened in a run.
#include "tool/run_timeline.hpp"

#include <algorithm>
#include <ctime>
#include <initializer_list>
#include <iterator>
#include <regex>
#include <string_view>

#include <fmt/format.h>

#include "bid_worker/log_lines.hpp"

namespace ostrelle::tool {

namespace {

// The expression that reads a line of the worker's own format back: the format's text
// as it stands, each "{}" the group given for it, in order.
std::regex pattern_of(std::string_view format, std::initializer_list<std::string_view> groups) {
    // Characters with a meaning in regular expressions are escaped, so a "$" or "." in a format
    // matches only itself. A format "a {} b." with the group \d+ becomes ^a (\d+) b\.$.
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    std::string pattern = "^";
    auto group = groups.begin();
    for (std::size_t at = 0;;) {
        const auto hole = format.find("{}", at);
        // Without a further "{}" the length is npos, which makes substr take the rest of the
        // format.
        const std::string literal(format.substr(at, hole == std::string_view::npos ? hole : hole - at));
        pattern += std::regex_replace(literal, special, R"(\$&)");
        if (hole == std::string_view::npos) break;
        // The caller must give at least one group for each "{}", since the iterator is not checked
        // against the end of the list. A group with capturing parentheses of its own would shift
        // the match numbers that worker_line reads.
        pattern += "(" + std::string(*group++) + ")";
        at = hole + 2;
    }
    return std::regex(pattern + "$");
}

namespace lines = bid_worker::log_lines;
constexpr std::string_view NUMBER = R"(\d+)";
// "." does not match a line break in this grammar, so a message with one inside this group does
// not match.
constexpr std::string_view TEXT = ".*";
// worker_line reads the groups by position: 1 is the project number, 2 the title and 3 the amount
// without its "$".
const std::regex BID_START = pattern_of(lines::BID_START, {NUMBER, TEXT, R"(\S+)"});
const std::regex BID_PLACED = pattern_of(lines::BID_PLACED, {NUMBER});
const std::regex BID_FAILED = pattern_of(lines::BID_FAILED, {NUMBER, TEXT});
const std::regex MESSAGE_START = pattern_of(lines::MESSAGE_START, {NUMBER, TEXT});
const std::regex MESSAGE_SENT = pattern_of(lines::MESSAGE_SENT, {NUMBER});
// The second number is the owner's id; worker_line stores it in the item.
const std::regex MESSAGE_SENT_TO = pattern_of(lines::MESSAGE_SENT_TO, {NUMBER, NUMBER});
const std::regex MESSAGE_FAILED = pattern_of(lines::MESSAGE_FAILED, {NUMBER, TEXT});
// Each pattern has exactly one group, so match[1] is the error text whichever of them matched.
const std::regex HANDLER_ERRORS[] = {pattern_of(lines::API_ERROR, {TEXT}), pattern_of(lines::UNEXPECTED_ERROR, {TEXT}),
                                     pattern_of(lines::MESSAGE_ERROR, {TEXT})};

// Start and outcome lines both go through here, because end_item compares the resulting strings to
// pair them.
std::string project(const std::ssub_match& number) { return "FL#" + number.str(); }

// Stops at the first pattern that matches and leaves its groups in match. These point into
// message, which must outlive them.
bool handler_error(const std::string& message, std::smatch& match) {
    return std::any_of(std::begin(HANDLER_ERRORS), std::end(HANDLER_ERRORS),
                       [&](const std::regex& pattern) { return std::regex_match(message, match, pattern); });
}

const std::string WORKER = "bidder";
const std::string BROWSER = "bidder.browser";
const std::string SCREENSHOT_SAVED = "Screenshot saved: ";

// One known login message and the event it is recorded as. The logger must match too, not just the
// text.
struct LoginLine {
    const char* logger;
    const char* message;  // the whole message, or its beginning when prefix is set
    bool prefix;
    const char* kind;
    const char* outcome;
};

const LoginLine LOGIN_LINES[] = {
    {"bidder.browser", "Session valid", false, "check", "valid"},
    {"bidder.browser", "Session expired \u2014 need to re-login", false, "check", "expired"},
    {"bidder.browser", "Login check failed: ", true, "check", "check failed"},
    {"bidder", "Too many failures, checking login...", false, "check", "re-check after failures"},
    {"bidder", "Not logged in. Opening login page \u2014 log in via the browser window...", false, "login",
     "login page opened"},
    {"bidder", "Login detected!", true, "login", "logged in"},
    {"bidder", "Session saved.", false, "login", "session saved"},
    {"bidder", "Session expired. Opening login page...", false, "login", "re-login page opened"},
    {"bidder", "Re-login detected!", false, "login", "logged in again"},
    {"bidder", "Re-login timeout. Stopping.", false, "login", "re-login timed out"},
    {"bidder", "Login timeout. Exiting.", false, "login", "login timed out"},
};

// Returns the first fitting entry of the static table, so the pointer stays valid, or nullptr when
// the record is no login line.
const LoginLine* login_line(const LogRecord& record) {
    for (const auto& line : LOGIN_LINES) {
        if (record.logger != line.logger) continue;
        if (line.prefix ? record.message.starts_with(line.message) : record.message == line.message) return &line;
    }
    return nullptr;
}

// Rebuilds the timeline in one pass over the records, which must come in log order. At most one
// run and one item are open at a time; the flags below carry what earlier lines said to the lines
// that need it.
class TimelineBuilder {
public:
    void add(const LogRecord& record) {
        if (timeline_.first_time.empty()) timeline_.first_time = record.time;
        // A second browser start while a run is open means that the earlier process left no stop
        // line. That run is closed at the time of the record before this one, and this record
        // opens the next.
        const bool second_start = record.logger == BROWSER && record.message == "Browser started" && browser_started_;
        if (second_start) {
            end_run(previous_time_,
                    stop_cause_.empty() ? "ended without \"Worker stopped.\" (killed or crashed)" : stop_cause_);
        }
        // Whatever record comes first opens the run, so runs.back() exists for the steps below.
        // begin_run clears browser_started_, so the flag can only be set after it.
        if (!run_open_) begin_run(record.time);
        if (record.logger == BROWSER && record.message == "Browser started") browser_started_ = true;
        if (record.logger == WORKER) worker_line(record);
        if (record.logger == BROWSER && record.message.starts_with(SCREENSHOT_SAVED)) {
            screenshot(record.message.substr(SCREENSHOT_SAVED.size()));
        }
        if (const auto* line = login_line(record)) {
            timeline_.logins.push_back({record.time, line->kind, line->outcome, record.message, {}});
            // Screenshots that follow go to this login event only if no bid or message is open; an
            // open item keeps them.
            shots_to_login_ = !open_item_;
        }
        // Updated last, so that a run closed at the top of the next call gets this record's time.
        previous_time_ = record.time;
        timeline_.last_time = record.time;
    }

    // Closes a run that the log leaves open, then moves the timeline out, so the builder is good
    // for one use.
    Timeline finish() {
        if (run_open_) end_run(timeline_.last_time, stop_cause_.empty() ? "still running when the log ends" : stop_cause_);
        return std::move(timeline_);
    }

private:
    void worker_line(const LogRecord& record) {
        const auto& message = record.message;
        std::smatch match;
        if (std::regex_match(message, match, BID_START)) {
            start_item(record.time, "bid", project(match[1]), match[2], "$" + match[3].str());
        } else if (std::regex_match(message, match, MESSAGE_START)) {
            start_item(record.time, "message", project(match[1]), match[2], "");
        } else if (std::regex_match(message, match, BID_PLACED)) {
            end_item(record.time, project(match[1]), "placed", "");
        } else if (std::regex_match(message, match, BID_FAILED)) {
            end_item(record.time, project(match[1]), "failed", match[2]);
        } else if (std::regex_match(message, match, MESSAGE_SENT_TO)) {
            // Must come before end_item, which clears open_item_.
            if (open_item_) timeline_.items[*open_item_].owner_id = match[2];
            end_item(record.time, project(match[1]), "sent", "");
        } else if (std::regex_match(message, match, MESSAGE_SENT)) {
            end_item(record.time, project(match[1]), "sent", "");
        } else if (std::regex_match(message, match, MESSAGE_FAILED)) {
            end_item(record.time, project(match[1]), "failed", match[2]);
        } else if (handler_error(message, match)) {
            // These errors name no project that is read here, so the open item's own is passed to
            // satisfy the comparison in end_item.
            if (open_item_) {
                end_item(record.time, timeline_.items[*open_item_].project, "error", match[1]);
            } else {
                timeline_.logins.push_back({record.time, "error", "cycle error", message, {}});
                shots_to_login_ = false;
            }
        } else if (message.starts_with("Worker started. Polling every")) {
            auto& run = timeline_.runs.back();
            run.polling_since = record.time;
            // logged_in_ is set by a "Login detected!" line earlier in the same run.
            run.start = logged_in_ ? "logged in through the browser window" : "saved session was valid";
        } else if (message.starts_with("Login detected!")) {
            logged_in_ = true;
        } else if (message == "Shutdown signal received") {
            // A signal does not replace a cause already noted: after "Firefox ended unexpectedly"
            // the run keeps that reason. The three causes below overwrite.
            if (stop_cause_.empty()) stop_cause_ = "stop signal (SIGTERM or SIGINT)";
        } else if (message == "Login timeout. Exiting.") {
            stop_cause_ = "no log-in within the login gate";
        } else if (message.starts_with("Firefox ended unexpectedly")) {
            stop_cause_ = "Firefox ended unexpectedly";
        } else if (message == "Re-login timeout. Stopping.") {
            stop_cause_ = "no re-login within the login gate";
        } else if (message == "Worker stopped.") {
            end_run(record.time, stop_cause_.empty() ? "an error ended it (its report is on standard error)"
                                                     : stop_cause_);
        }
    }

    // Resets what belongs to one run, so that no login or stop cause carries over from the run
    // before.
    void begin_run(const std::string& time) {
        timeline_.runs.push_back({time, "", "", "", ""});
        run_open_ = true;
        browser_started_ = false;
        logged_in_ = false;
        stop_cause_.clear();
    }

    // Needs an open run. An item still open is closed first as "unfinished", with the run's end as
    // its own.
    void end_run(const std::string& time, const std::string& stop) {
        if (open_item_) end_item(time, timeline_.items[*open_item_].project, "unfinished", "");
        auto& run = timeline_.runs.back();
        run.ended = time;
        run.stop = stop;
        // Still empty when no "Worker started. Polling every" line came in this run.
        if (run.start.empty()) run.start = "never reached the poll cycle";
        run_open_ = false;
    }

    void start_item(const std::string& time, std::string kind, std::string project, std::string title,
                    std::string amount) {
        // A new start line closes an item that had no outcome line, at the time the new one
        // starts.
        if (open_item_) end_item(time, timeline_.items[*open_item_].project, "unfinished", "");
        WorkItem item;
        item.kind = std::move(kind);
        item.project = std::move(project);
        item.title = std::move(title);
        item.amount = std::move(amount);
        item.started = time;
        timeline_.items.push_back(std::move(item));
        // An index stays valid when the vector grows, where a pointer or reference to the item
        // would not.
        open_item_ = timeline_.items.size() - 1;
        // Once this item has closed, later screenshots must not fall to a login event from before
        // it.
        shots_to_login_ = false;
    }

    // Only the open item's own outcome line closes it.
    void end_item(const std::string& time, const std::string& project, std::string outcome, std::string error) {
        if (!open_item_) return;
        auto& item = timeline_.items[*open_item_];
        if (item.project != project) return;
        item.outcome = std::move(outcome);
        item.error = std::move(error);
        item.ended = time;
        const auto start = milliseconds_of(item.started);
        const auto end = milliseconds_of(time);
        // The duration stays empty unless both times can be read. A difference of 1500
        // milliseconds gives 1.5 seconds.
        if (start && end) item.duration_seconds = static_cast<double>(*end - *start) / 1000;
        open_item_.reset();
    }

    // The open item comes first, then the last login event if it still takes screenshots;
    // otherwise the path is dropped.
    void screenshot(std::string path) {
        if (open_item_) {
            timeline_.items[*open_item_].screenshots.push_back(std::move(path));
        } else if (shots_to_login_ && !timeline_.logins.empty()) {
            timeline_.logins.back().screenshots.push_back(std::move(path));
        }
    }

    Timeline timeline_;
    // Index into timeline_.items, empty between items.
    std::optional<std::size_t> open_item_;
    bool run_open_ = false;
    bool browser_started_ = false;
    bool logged_in_ = false;
    bool shots_to_login_ = false;
    std::string stop_cause_;
    std::string previous_time_;
};

// The first 13 characters are the date and hour, as in "2026-12-15 10". An item without an end
// counts in the hour it started.
std::string hour_of(const WorkItem& item) { return (item.ended.empty() ? item.started : item.ended).substr(0, 13); }

// Writes the same form as hour_of, so that both give equal map keys. tm_year counts from 1900 and
// tm_mon from 0: 126 and 11 give "2026-12".
std::string hour_text(std::time_t seconds) {
    std::tm fields{};
    gmtime_r(&seconds, &fields);
    return fmt::format("{:04}-{:02}-{:02} {:02}", fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday,
                       fields.tm_hour);
}

}  // namespace

Timeline build_timeline(const std::vector<LogRecord>& records) {
    TimelineBuilder builder;
    for (const auto& record : records) builder.add(record);
    return builder.finish();
}

// A count starts at 0 on first access; outcomes that did not occur have no entry.
std::map<std::string, std::map<std::string, int>> outcome_counts(const Timeline& timeline) {
    std::map<std::string, std::map<std::string, int>> counts;
    for (const auto& item : timeline.items) ++counts[item.kind][item.outcome];
    return counts;
}

std::map<std::string, std::map<std::string, int>> outcomes_per_hour(const Timeline& timeline) {
    std::map<std::string, std::map<std::string, int>> hours;
    for (const auto& item : timeline.items) ++hours[hour_of(item)][item.outcome];
    if (hours.empty()) return hours;
    // The keys sort as text in order of time, since they have fixed widths and start with the
    // year. The first and last are therefore the ends of the range, completed here to full times
    // that can be parsed.
    const auto first = milliseconds_of(hours.begin()->first + ":00:00,000");
    const auto last = milliseconds_of(hours.rbegin()->first + ":00:00,000");
    // If an end cannot be read, the counts are returned without the empty hours.
    if (!first || !last) return hours;
    // With items in hours 10 and 13 the loop visits 10, 11 and 12 and adds 11 and 12. try_emplace
    // leaves counts already there untouched, and the last hour is present anyway.
    for (auto at = static_cast<std::time_t>(*first / 1000); at < static_cast<std::time_t>(*last / 1000); at += 3600) {
        hours.try_emplace(hour_text(at));
    }
    return hours;
}

}  // namespace ostrelle::tool
