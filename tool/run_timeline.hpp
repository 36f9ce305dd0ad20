#pragma once
// A worker's run as its console log tells it: each bid and message with its outcome,
// the login checks and re-logins, and each start and stop with its reason.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tool/console_log.hpp"

namespace ostrelle::tool {

// Outcomes of a work item. "error" is a handler's error that broke the item off;
// "unfinished" an item the log ends in (or the process ended in).
inline constexpr const char* OUTCOMES[] = {"placed", "sent", "failed", "error", "unfinished"};

struct WorkItem {
    std::string kind;     // "bid" or "message"
    std::string project;  // "FL#101"
    std::string title;
    std::string amount;  // "$150.00" for a bid, empty for a message
    std::string outcome = "unfinished";
    std::string error;
    std::string owner_id;
    std::string started;
    std::string ended;
    std::optional<double> duration_seconds;
    std::vector<std::string> screenshots;  // paths as logged, in order
};

// A login check, a login gate and its end, or an error of a cycle outside any item.
struct LoginEvent {
    std::string time;
    std::string kind;  // "check", "login", "error"
    std::string outcome;
    std::string text;  // the message as logged
    std::vector<std::string> screenshots;
};

struct Run {
    std::string started;  // first record of the run
    std::string start;    // how it came to poll, or why it did not
    std::string polling_since;
    std::string ended;  // last record of the run
    std::string stop;   // why it ended
};

struct Timeline {
    std::vector<WorkItem> items;
    std::vector<LoginEvent> logins;
    std::vector<Run> runs;
    std::string first_time;
    std::string last_time;
};

Timeline build_timeline(const std::vector<LogRecord>& records);

// Outcome counts per kind: counts["bid"]["placed"].
std::map<std::string, std::map<std::string, int>> outcome_counts(const Timeline& timeline);

// Outcome counts per hour of the items' end ("2026-12-15 10"), every hour from the
// first to the last present, empty ones included.
std::map<std::string, std::map<std::string, int>> outcomes_per_hour(const Timeline& timeline);

}  // namespace ostrelle::tool
