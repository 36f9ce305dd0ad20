#pragma once
// Turning what the page shows of competing bids into CompetingBid records: the field
// rows of a bid card with their selectors, patterns and readers, and the page-text
// blocks.
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "bid_worker/freelancer_browser/competing_bid.hpp"

namespace ostrelle::bid_worker {

// The most of each text that a record can use, in characters. The page cuts what it
// sends to these (long or nested texts would otherwise cross whole), and the patterns
// read no more than PATTERN_TEXT_LIMIT (a long run of digits would make the regular
// expression recurse deep enough to overflow the stack).
inline constexpr std::size_t CARD_TEXT_LIMIT = 2000;  // the description falls back to it
inline constexpr std::size_t PAGE_TEXT_LIMIT = 2000;
inline constexpr std::size_t PATTERN_TEXT_LIMIT = 1000;

// One field row of a bid card: the page operation reads the texts by its selectors and
// limits, the reader turns them into the record, the operators' probe shows them.
struct BidFieldRow {
    std::string_view name;  // the record's member
    // One selector list: the first element in document order that matches any
    // alternative is the field's element.
    std::string selectors;
    std::size_t text_limit;
    // Searched in the element's trimmed text; its first group is the value. Without a
    // pattern the whole text is.
    std::optional<std::regex> pattern;
    // Stores the value in the record; false when it does not read, the field then
    // keeping its default, 0.
    bool (*read)(const std::string& value, CompetingBid& bid);
};

// The rows in the order they are read (username first: warnings name the card by it).
extern const std::vector<BidFieldRow> BID_FIELDS;

// What the page gave for one card: its inner text and, per row of BID_FIELDS, the
// inner text of the field's element (nullopt when the card has none; missing rows
// count as none). Texts as read, untrimmed.
struct CardTexts {
    std::string card;
    std::vector<std::optional<std::string>> fields;
};

// A card's record, and a line for each field whose pattern found something that does
// not read as a number ("Bid, 30 USD" gives ",", "No ratings yet." gives "."): that
// field keeps its default, the card is kept.
struct CardReading {
    CompetingBid bid;
    std::vector<std::string> unread_fields;
};

// The card's reading; nullopt when its trimmed text is empty.
std::optional<CardReading> read_bid_card(const CardTexts& texts);

// Records of the page-text path. Container texts are kept whatever their length; item
// texts are trimmed and kept when longer than 20 characters. Both are cut to 2000.
std::vector<CompetingBid> bids_from_containers(const std::vector<std::string>& texts);
std::vector<CompetingBid> bids_from_items(const std::vector<std::string>& texts);

}  // namespace ostrelle::bid_worker
