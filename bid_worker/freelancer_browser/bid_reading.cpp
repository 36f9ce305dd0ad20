// Reading bid cards and page-text blocks into CompetingBid records.
#include "bid_worker/freelancer_browser/bid_reading.hpp"

#include <charconv>
#include <cmath>
#include <regex>

#include <boost/algorithm/string/erase.hpp>
#include <fmt/format.h>

#include "bid_worker/freelancer_browser/helpers.hpp"
#include "runtime/text.hpp"

namespace ostrelle::bid_worker {

namespace {

constexpr std::size_t RAW_TEXT_LIMIT = 1000;
constexpr std::size_t CARD_DESCRIPTION_LIMIT = 2000;
// No user name is that long; the bound keeps a wrongly matched container from crossing
// whole.
constexpr std::size_t USERNAME_LIMIT = 2000;
constexpr std::size_t SHORTEST_ITEM = 21;

// White space as the patterns see it: every Unicode space, not only ASCII (a page
// writes "3&nbsp;days" as often as "3 days"). Texts are UTF-8, so the characters
// beyond ASCII are their byte sequences.
const std::string SPACE =
    "(?:[\\s\\x1c\\x1d\\x1e\\x1f]|\\xc2\\x85|\\xc2\\xa0|\\xe1\\x9a\\x80|\\xe2\\x80(?:\\x80|\\x81|\\x82|\\x83|\\x84|"
    "\\x85|\\x86|\\x87|\\x88|\\x89|\\x8a|\\xa8|\\xa9|\\xaf)|\\xe2\\x81\\x9f|\\xe3\\x80\\x80)";

std::optional<std::string> first_group(const std::string& text, const std::regex& pattern) {
    const auto bounded = text::cut(text, PATTERN_TEXT_LIMIT);
    std::smatch match;
    if (!std::regex_search(bounded, match, pattern)) return std::nullopt;
    return match[1].str();
}

// A number as the pattern found it, digit group commas removed; nullopt when it does
// not read as one.
std::optional<double> real_number(const std::string& matched) {
    const auto digits = boost::algorithm::erase_all_copy(matched, ",");
    double value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<std::int64_t> whole_number(const std::string& matched) {
    const auto digits = boost::algorithm::erase_all_copy(matched, ",");
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// Stores what read gives in the record's member; false when it gives nothing.
template <auto read, auto member>
bool store(const std::string& value, CompetingBid& bid) {
    const auto number = read(value);
    if (number) bid.*member = *number;
    return number.has_value();
}

// How a warning names the card: its bidder, else the start of its text.
std::string card_name(const CompetingBid& bid, const std::string& card) {
    return fmt::format("\"{}\"", bid.username.empty() ? text::cut(card, 40) : bid.username);
}

}  // namespace

// The patterns search (the first match anywhere) and are case-sensitive. Digit groups
// and a decimal part are read whole: "1,204 reviews" is 1204, "$1,234.50" is 1234.5.
const std::vector<BidFieldRow> BID_FIELDS = {
    {"username", R"(a[href*="/u/"], a[href*="/users/"], .Username, [class*="username"])", USERNAME_LIMIT,
     std::nullopt, [](const std::string& value, CompetingBid& bid) {
         bid.username = value;
         return true;
     }},
    {"amount", R"([class*="Amount"], [class*="price"], [class*="bid-amount"])", PATTERN_TEXT_LIMIT,
     std::regex(R"([\$]?([\d,]+(?:\.\d+)?))"), store<real_number, &CompetingBid::amount>},
    {"period", R"([class*="Period"], [class*="days"], [class*="delivery"])", PATTERN_TEXT_LIMIT,
     std::regex("(\\d+)" + SPACE + "*day"), store<whole_number, &CompetingBid::period>},
    {"description", R"([class*="Description"], [class*="proposal"], [class*="bid-text"], p, .text)",
     CARD_DESCRIPTION_LIMIT, std::nullopt, [](const std::string& value, CompetingBid& bid) {
         bid.description = text::cut(value, CARD_DESCRIPTION_LIMIT);
         return true;
     }},
    {"rating", R"([class*="Rating"], [class*="rating"], [class*="star"])", PATTERN_TEXT_LIMIT,
     std::regex(R"(([\d.]+))"), store<real_number, &CompetingBid::rating>},
    {"reviews", R"([class*="Review"], [class*="review"])", PATTERN_TEXT_LIMIT, std::regex(R"((\d[\d,]*))"),
     store<whole_number, &CompetingBid::reviews>},
};

std::optional<CardReading> read_bid_card(const CardTexts& texts) {
    const auto card = trim_white_space(texts.card);
    if (card.empty()) return std::nullopt;
    CardReading reading;
    auto& bid = reading.bid;
    bid.rating = 0;
    bid.reviews = 0;
    bid.raw_text = text::cut(card, RAW_TEXT_LIMIT);

    for (std::size_t row = 0; row < BID_FIELDS.size() && row < texts.fields.size(); ++row) {
        const auto& field = BID_FIELDS[row];
        if (!texts.fields[row]) continue;
        const auto text = trim_white_space(*texts.fields[row]);
        const auto value = field.pattern ? first_group(text, *field.pattern) : text;
        // A number that does not read leaves its field at the default and says so; the
        // card's other fields still count.
        if (value && !field.read(*value, bid)) {
            reading.unread_fields.push_back(fmt::format("bid card {}: the {} \"{}\" does not read as a number; {} stays 0",
                                                        card_name(bid, card), field.name, *value, field.name));
        }
    }
    if (bid.description.empty()) bid.description = text::cut(card, CARD_DESCRIPTION_LIMIT);
    return reading;
}

namespace {

// A record of the page-text path: only its text block, no rating and no reviews.
CompetingBid page_text_bid(std::string_view block) {
    CompetingBid bid;
    bid.raw_text = text::cut(block, PAGE_TEXT_LIMIT);
    return bid;
}

}  // namespace

std::vector<CompetingBid> bids_from_containers(const std::vector<std::string>& texts) {
    std::vector<CompetingBid> bids;
    for (const auto& text : texts) bids.push_back(page_text_bid(text));
    return bids;
}

std::vector<CompetingBid> bids_from_items(const std::vector<std::string>& texts) {
    std::vector<CompetingBid> bids;
    for (const auto& text : texts) {
        const auto trimmed = trim_white_space(text);
        if (text::code_point_count(trimmed) < SHORTEST_ITEM) continue;
        bids.push_back(page_text_bid(trimmed));
    }
    return bids;
}

}  // namespace ostrelle::bid_worker
