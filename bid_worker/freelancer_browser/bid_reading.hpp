#pragma once
// Turning what the page shows of competing bids into CompetingBid records: the field
// rows of a bid card with their selectors and patterns, and the page-text blocks.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bid_worker/freelancer_browser/competing_bid.hpp"

namespace ostrelle::bid_worker {

// The field rows of a bid card, in the order they are read.
enum class BidField { username, amount, period, description, rating, reviews };
inline constexpr std::size_t BID_FIELD_COUNT = 6;

// Per row, one selector list: the first element in document order that matches any
// alternative is the field's element.
extern const std::array<std::string, BID_FIELD_COUNT> BID_FIELD_SELECTORS;

// The most of each text that a record can use, in characters. The page cuts what it
// sends to these (long or nested texts would otherwise cross whole), and the patterns
// read no more than PATTERN_TEXT_LIMIT (a long run of digits would make the regular
// expression recurse deep enough to overflow the stack).
inline constexpr std::size_t CARD_TEXT_LIMIT = 2000;  // the description falls back to it
inline constexpr std::size_t PAGE_TEXT_LIMIT = 2000;
inline constexpr std::size_t PATTERN_TEXT_LIMIT = 1000;
extern const std::array<std::size_t, BID_FIELD_COUNT> BID_FIELD_TEXT_LIMITS;

// What the page gave for one card: its inner text and, per row, the inner text of the
// field's element (nullopt when the card has none). Texts as read, untrimmed.
struct CardTexts {
    std::string card;
    std::array<std::optional<std::string>, BID_FIELD_COUNT> fields;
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
