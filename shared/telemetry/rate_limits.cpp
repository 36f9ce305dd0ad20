// Rate limits per data category from 429 answers and X-Sentry-Rate-Limits.
#include "shared/telemetry/rate_limits.hpp"

#include <array>
#include <charconv>
#include <ctime>

#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

namespace ostrelle::shared::sentry {

namespace {

// The categories this client sends; a group that names none of them is ignored.
constexpr std::array<std::string_view, 3> KNOWN_CATEGORIES = {"error", "default", "transaction"};

bool is_known(std::string_view category) {
    for (auto known : KNOWN_CATEGORIES)
        if (known == category) return true;
    return false;
}

// Empty pieces are kept and an empty text gives one empty piece, so the result has at least one
// element and update may call front(). Blanks are removed inside a piece as well as at its ends.
std::vector<std::string> split_trimmed(std::string_view text, char separator) {
    std::vector<std::string> parts;
    boost::algorithm::split(parts, text, [separator](char c) { return c == separator; });
    for (auto& part : parts) {
        std::erase_if(part, [](char c) { return c == ' ' || c == '\t'; });
    }
    return parts;
}

std::optional<double> parse_seconds(std::string_view text) {
    double seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The whole text must be a number, so "60s" is refused; the negated comparison refuses NaN
    // along with negative values.
    if (error != std::errc() || end != text.data() + text.size() || !(seconds >= 0)) return std::nullopt;
    return seconds;
}

// Retry-After as delta seconds, or as an HTTP date ("Wed, 21 Oct 2015 07:28:00 GMT").
std::optional<double> retry_after_seconds(std::string_view text) {
    std::string value(text);
    boost::algorithm::trim(value);
    if (auto seconds = parse_seconds(value)) return seconds;
    std::tm date{};
    const char* end = strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &date);
    // A null end means the text did not match the format; a remaining character means something
    // follows the date.
    if (!end || *end != '\0') return std::nullopt;
    // timegm reads the fields as UTC, where mktime would apply the local time zone. The difference
    // is taken on the wall clock because the result is later added to a steady clock.
    const double delta = std::difftime(timegm(&date), std::time(nullptr));
    return delta > 0 ? delta : 0.0;
}

RateLimits::clock::time_point after(RateLimits::clock::time_point now, double seconds) {
    return now + std::chrono::duration_cast<RateLimits::clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// A later answer can extend a window but not shorten it: with 60 seconds left, a new limit of 10
// seconds changes nothing.
void RateLimits::limit(const std::string& category, clock::time_point until) {
    auto [it, inserted] = until_.try_emplace(category, until);
    if (!inserted && it->second < until) it->second = until;
}

void RateLimits::update(unsigned status, std::optional<std::string_view> rate_limits_header,
                        std::optional<std::string_view> retry_after_header, clock::time_point now,
                        std::chrono::milliseconds default_window) {
    if (rate_limits_header) {
        // "60:error;transaction:organization, 10::key" limits error and transaction for 60 seconds
        // and, as its second group names no category, everything for 10. Fields after the second
        // are not read.
        for (const auto& group : split_trimmed(*rate_limits_header, ',')) {
            const auto fields = split_trimmed(group, ':');
            const auto seconds = parse_seconds(fields.front());
            // A group without a valid number is skipped, and the groups after it still count.
            if (!seconds) continue;
            const auto until = after(now, *seconds);
            if (fields.size() < 2 || fields[1].empty()) {
                limit("", until);
                continue;
            }
            for (const auto& category : split_trimmed(fields[1], ';'))
                if (is_known(category)) limit(category, until);
        }
        return;
    }
    // Reached only without the rate limit header; a header that yields no limit still keeps
    // Retry-After from being read.
    if (status != 429) return;
    std::optional<double> seconds;
    if (retry_after_header) seconds = retry_after_seconds(*retry_after_header);
    limit("", seconds ? after(now, *seconds) : now + default_window);
}

bool RateLimits::is_limited(std::string_view category, clock::time_point now) const {
    // The server counts an event without an exception as "default" and one with an
    // exception as "error"; our event envelopes travel as "error", so either limit holds
    // them back.
    const std::string_view also = category == "error" ? "default" : category;
    // The empty key is the limit on everything. Ended windows stay in the map and are told apart
    // by time alone: at exactly the stored moment the limit is over.
    for (std::string_view key : {std::string_view{}, category, also}) {
        if (auto it = until_.find(key); it != until_.end() && now < it->second) return true;
    }
    return false;
}

}  // namespace ostrelle::shared::sentry
