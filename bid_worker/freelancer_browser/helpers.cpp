// Small pieces shared by FreelancerBrowser's page operations: cascades, pop-ups, screenshots, texts.
#include "bid_worker/freelancer_browser/helpers.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

#include "runtime/async.hpp"
#include "runtime/text.hpp"

namespace ostrelle::bid_worker {

log::Logger& browser_logger() { return log::get_logger("bidder.browser"); }

// Call it only from inside a catch block: the bare throw re-raises the exception being handled
// there, so a cancelled task ends instead of logging a failure and carrying on.
void rethrow_if_cancelled() {
    if (is_cancellation(std::current_exception())) throw;
}

// Hands the failure back as a value, null on success, because a handler cannot co_await: the
// caller does its awaiting after the catch. Cancellation still propagates.
task<std::exception_ptr> failure_of(task<void> steps) {
    try {
        co_await std::move(steps);
    } catch (...) {
        rethrow_if_cancelled();
        co_return std::current_exception();
    }
    co_return nullptr;
}

// Lowers the haystack alone, so a needle with capital letters never matches.
bool lower_contains(std::string_view haystack, std::string_view needle) {
    return text::to_lower_ascii(haystack).find(needle) != std::string::npos;
}

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the code point that starts at s[i]; malformed bytes count as themselves.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(s[i]);
    length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the text counts as one byte, which keeps the loop below
    // within bounds.
    if (i + length > s.size()) length = 1;
    if (length == 1) return lead;
    // The shift keeps the lead's payload bits: E2 80 89 starts as 2, then becomes 0x80 and 0x2009,
    // a thin space.
    char32_t c = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return c;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// Text that is all white space gives an empty string.
std::string trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 0;
        if (!is_white_space(decode_at(text, begin, length))) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Steps back to the lead byte, since a character can only be decoded from its front.
        std::size_t start = end - 1;
        while (start > begin && is_continuation(text[start])) --start;
        std::size_t length = 0;
        const char32_t c = decode_at(text, start, length);
        // A length that misses the end means stray continuation bytes, which are kept.
        if (start + length != end || !is_white_space(c)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string whole_number_text(double amount) {
    if (!std::isfinite(amount)) throw std::invalid_argument(fmt::format("Bid amount {} is not a finite number", amount));
    // Truncating first stops the format from rounding: 99.99 gives 99, not 100.
    double whole = std::trunc(amount);
    if (whole == 0) whole = 0;  // -0.5 truncates to -0, which is typed as 0
    return fmt::format("{:.0f}", whole);
}

std::optional<std::int64_t> parse_positive_id(std::string_view digits) {
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // Rejects empty text, overflow, trailing characters as in "12a", zero and negatives.
    if (ec != std::errc() || end != digits.data() + digits.size() || id <= 0) return std::nullopt;
    return id;
}

}  // namespace ostrelle::bid_worker
