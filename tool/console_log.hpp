#pragma once
// Reads the worker's console log back into records: local time, level, logger,
// message, and the trace lines that follow a record.
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelle::tool {

struct LogRecord {
    std::string time;  // "2026-12-15 10:41:19,123", the worker's local time as written
    std::string level;
    std::string logger;
    std::string message;
    std::vector<std::string> trace;  // following lines that are no record of their own
};

// Every record of the log in order. A line may carry a prefix before the time (as
// journalctl's default output adds); lines before the first record are skipped.
std::vector<LogRecord> read_console_log(std::istream& in);

// Milliseconds of a record's time on a scale where differences are right (the local
// time read as if it were UTC); nullopt when the text is no console time.
std::optional<long long> milliseconds_of(std::string_view time);

}  // namespace ostrelle::tool
