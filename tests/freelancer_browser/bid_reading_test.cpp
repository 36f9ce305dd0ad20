// Reading a bid card's texts into its record, without a browser.
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "bid_worker/freelancer_browser/bid_reading.hpp"

namespace ostrelle::bid_worker {
namespace {

// The row of a field in BID_FIELDS.
std::size_t row_of(std::string_view field) {
    for (std::size_t row = 0; row < BID_FIELDS.size(); ++row) {
        if (BID_FIELDS[row].name == field) return row;
    }
    throw std::invalid_argument("no field row " + std::string(field));
}

// A card with the texts given for some of its rows.
CardTexts card_with(std::map<std::string, std::string> fields) {
    CardTexts texts;
    texts.card = "a card";
    texts.fields.resize(BID_FIELDS.size());
    for (auto& [field, text] : fields) texts.fields[row_of(field)] = std::move(text);
    return texts;
}

// A regular expression over a long run of digits recurses once per digit; the patterns
// read a bounded part of the text instead of overflowing the stack.
TEST(ReadBidCard, AVeryLongRunOfDigitsIsReadWithinTheBound) {
    std::string digits(200000, '7');
    digits.append(" days");
    const auto reading = read_bid_card(card_with({{"period", digits}}));
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->bid.period, 0);
}

struct NumberCase {
    const char* name;
    std::string field;
    std::string text;
    double value;
};

void PrintTo(const NumberCase& c, std::ostream* out) { *out << c.name; }

class NumberReading : public ::testing::TestWithParam<NumberCase> {};

double value_of(const CompetingBid& bid, const std::string& field) {
    if (field == "amount") return bid.amount;
    if (field == "period") return static_cast<double>(bid.period);
    if (field == "rating") return *bid.rating;
    if (field == "reviews") return static_cast<double>(*bid.reviews);
    throw std::invalid_argument("no number field " + field);
}

// Digit groups and the decimal part are read whole; a text the pattern does not match
// leaves the field at its default without a word.
TEST_P(NumberReading, ReadsTheWholeNumber) {
    const auto& c = GetParam();
    const auto reading = read_bid_card(card_with({{c.field, c.text}}));
    ASSERT_TRUE(reading);
    EXPECT_DOUBLE_EQ(value_of(reading->bid, c.field), c.value);
    EXPECT_TRUE(reading->unread_fields.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Fields, NumberReading,
    ::testing::Values(NumberCase{"AmountWithGroupsAndCents", "amount", "$1,250.50 USD", 1250.5},
                      NumberCase{"AmountWithOneDecimal", "amount", "1,234.5", 1234.5},
                      NumberCase{"AmountWithThreeDecimals", "amount", "12.345", 12.345},
                      NumberCase{"AmountWithTwoGroups", "amount", "$1,234,567", 1234567},
                      NumberCase{"PeriodRange", "period", "3-5 days", 5},
                      NumberCase{"PeriodWithoutSpace", "period", "Delivery: 10days", 10},
                      // "Day" is not "day": no match, so nothing to read and nothing to report.
                      NumberCase{"PeriodCapitalisedIsNoMatch", "period", "1 Day", 0},
                      NumberCase{"RatingWithCount", "rating", "5.0 (12)", 5.0},
                      NumberCase{"ReviewsInThousands", "reviews", "1,204 reviews", 1204},
                      NumberCase{"ReviewsInParentheses", "reviews", "(12)", 12}),
    [](const auto& info) { return std::string(info.param.name); });

struct UnreadCase {
    const char* name;
    std::string field;
    std::string text;
    std::string found;
};

void PrintTo(const UnreadCase& c, std::ostream* out) { *out << c.name; }

class UnreadNumber : public ::testing::TestWithParam<UnreadCase> {};

// A number that does not read keeps the card: that field stays at its default, with
// one line naming the card and the field.
TEST_P(UnreadNumber, KeepsTheCardWithTheFieldAtItsDefault) {
    const auto& c = GetParam();
    const auto reading = read_bid_card(card_with({{"username", "  bob_dev "}, {"period", "in 4 days"}, {c.field, c.text}}));
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->bid.username, "bob_dev");
    EXPECT_EQ(value_of(reading->bid, c.field), 0);
    EXPECT_EQ(reading->bid.period, 4);
    ASSERT_EQ(reading->unread_fields.size(), 1u);
    EXPECT_EQ(reading->unread_fields[0], "bid card \"bob_dev\": the " + c.field + " \"" + c.found +
                                             "\" does not read as a number; " + c.field + " stays 0");
}

INSTANTIATE_TEST_SUITE_P(
    Fields, UnreadNumber,
    ::testing::Values(UnreadCase{"AmountWithACommaFirst", "amount", "Bid, 30 USD", ","},
                      UnreadCase{"RatingWithoutDigits", "rating", "No ratings yet.", "."},
                      UnreadCase{"RatingOfAVersion", "rating", "4.9.1", "4.9.1"},
                      UnreadCase{"ReviewsTooLarge", "reviews", "99999999999999999999 reviews", "99999999999999999999"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadBidCard, ACardWithoutBidderIsNamedByTheStartOfItsText) {
    auto texts = card_with({{"amount", "Bid, 30 USD"}});
    texts.card = "  A bid without a name, whose amount says Bid, 30 USD and more text after it";
    const auto reading = read_bid_card(texts);
    ASSERT_TRUE(reading);
    ASSERT_EQ(reading->unread_fields.size(), 1u);
    EXPECT_EQ(reading->unread_fields[0].rfind("bid card \"A bid without a name, whose amount says \": the amount", 0), 0u)
        << reading->unread_fields[0];
}

}  // namespace
}  // namespace ostrelle::bid_worker
