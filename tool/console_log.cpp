// The console line format read back: "YYYY-MM-DD HH:MM:SS,mmm [LEVEL] logger: message".
#include "tool/console_log.hpp"

#include <ctime>
#include <regex>

namespace ostrelle::tool {

namespace {

// Turns console log text back into records and their times into numbers that can be subtracted.
// read_console_log applies this pattern to each line; its four groups fill the time, level, logger
// and message of a LogRecord in that order. milliseconds_of takes such a time text apart with the
// second pattern.
const std::regex RECORD_LINE(R"((\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}) \[([A-Z]+)\] ([^\s:]+): (.*))");
const std::regex TIME_TEXT(R"((\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}),(\d{3}))");

}  // namespace

std::vector<LogRecord> read_console_log(std::istream& in) {
    std::vector<LogRecord> records;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::smatch match;
        // A search, not a full match, so text before the time is allowed and dropped.
        if (std::regex_search(line, match, RECORD_LINE)) {
            records.push_back({match[1], match[2], match[3], match[4], {}});
        } else if (!records.empty()) {
            records.back().trace.push_back(line);
        }
    }
    return records;
}

std::optional<long long> milliseconds_of(std::string_view time) {
    std::cmatch match;
    if (!std::regex_match(time.begin(), time.end(), match, TIME_TEXT)) return std::nullopt;
    std::tm fields{};
    // tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
    fields.tm_year = std::stoi(match[1]) - 1900;
    fields.tm_mon = std::stoi(match[2]) - 1;
    fields.tm_mday = std::stoi(match[3]);
    fields.tm_hour = std::stoi(match[4]);
    fields.tm_min = std::stoi(match[5]);
    fields.tm_sec = std::stoi(match[6]);
    // timegm applies no time zone, so the machine's zone and clock changes do not alter the
    // result.
    return static_cast<long long>(timegm(&fields)) * 1000 + std::stoi(match[7]);
}

}  // namespace ostrelle::tool
