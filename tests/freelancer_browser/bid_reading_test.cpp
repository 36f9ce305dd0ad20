// Reading a bid card's texts into its record, without a browser.
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "bid_worker/freelancer_browser/bid_reading.hpp"

namespace ostrelle::bid_worker {
namespace {

CardTexts card_with(BidField field, std::string text) {
    CardTexts texts;
    texts.card = "a card";
    texts.fields[static_cast<std::size_t>(field)] = std::move(text);
    return texts;
}

// A regular expression over a long run of digits recurses once per digit; the patterns
// read a bounded part of the text instead of overflowing the stack.
TEST(ReadBidCard, AVeryLongRunOfDigitsIsReadWithinTheBound) {
    std::string digits(200000, '7');
    digits.append(" days");
    const auto reading = read_bid_card(card_with(BidField::period, digits));
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->bid.period, 0);
}

struct NumberCase {
    const char* name;
    BidField field;
    std::string text;
    double value;
};

void PrintTo(const NumberCase& c, std::ostream* out) { *out << c.name; }

class NumberReading : public ::testing::TestWithParam<NumberCase> {};

double value_of(const CompetingBid& bid, BidField field) {
    switch (field) {
        case BidField::amount: return bid.amount;
        case BidField::period: return static_cast<double>(bid.period);
        case BidField::rating: return *bid.rating;
        case BidField::reviews: return static_cast<double>(*bid.reviews);
        default: return -1;
    }
}

// Digit groups and the decimal part are read whole.
TEST_P(NumberReading, ReadsTheWholeNumber) {
    const auto& c = GetParam();
    const auto reading = read_bid_card(card_with(c.field, c.text));
    ASSERT_TRUE(reading);
    EXPECT_DOUBLE_EQ(value_of(reading->bid, c.field), c.value);
    EXPECT_TRUE(reading->unread_fields.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Fields, NumberReading,
    ::testing::Values(NumberCase{"AmountWithGroupsAndCents", BidField::amount, "$1,250.50 USD", 1250.5},
                      NumberCase{"AmountWithOneDecimal", BidField::amount, "1,234.5", 1234.5},
                      NumberCase{"AmountWithThreeDecimals", BidField::amount, "12.345", 12.345},
                      NumberCase{"AmountWithTwoGroups", BidField::amount, "$1,234,567", 1234567},
                      NumberCase{"PeriodRange", BidField::period, "3-5 days", 5},
                      NumberCase{"RatingWithCount", BidField::rating, "5.0 (12)", 5.0},
                      NumberCase{"ReviewsInThousands", BidField::reviews, "1,204 reviews", 1204},
                      NumberCase{"ReviewsInParentheses", BidField::reviews, "(12)", 12}),
    [](const auto& info) { return std::string(info.param.name); });

struct UnreadCase {
    const char* name;
    BidField field;
    std::string text;
    std::string field_name;
    std::string found;
};

void PrintTo(const UnreadCase& c, std::ostream* out) { *out << c.name; }

class UnreadNumber : public ::testing::TestWithParam<UnreadCase> {};

// A number that does not read keeps the card: that field stays at its default, with
// one line naming the card and the field.
TEST_P(UnreadNumber, KeepsTheCardWithTheFieldAtItsDefault) {
    const auto& c = GetParam();
    auto texts = card_with(c.field, c.text);
    texts.fields[static_cast<std::size_t>(BidField::username)] = "  bob_dev ";
    texts.fields[static_cast<std::size_t>(BidField::period)] = texts.fields[static_cast<std::size_t>(BidField::period)]
                                                                   .value_or("in 4 days");
    const auto reading = read_bid_card(texts);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->bid.username, "bob_dev");
    EXPECT_EQ(value_of(reading->bid, c.field), 0);
    EXPECT_EQ(reading->bid.period, 4);
    ASSERT_EQ(reading->unread_fields.size(), 1u);
    EXPECT_EQ(reading->unread_fields[0], "bid card \"bob_dev\": the " + c.field_name + " \"" + c.found +
                                             "\" does not read as a number; " + c.field_name + " stays 0");
}

INSTANTIATE_TEST_SUITE_P(
    Fields, UnreadNumber,
    ::testing::Values(UnreadCase{"AmountWithACommaFirst", BidField::amount, "Bid, 30 USD", "amount", ","},
                      UnreadCase{"RatingWithoutDigits", BidField::rating, "No ratings yet.", "rating", "."},
                      UnreadCase{"RatingOfAVersion", BidField::rating, "4.9.1", "rating", "4.9.1"},
                      UnreadCase{"ReviewsTooLarge", BidField::reviews, "99999999999999999999 reviews", "reviews",
                                 "99999999999999999999"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadBidCard, ACardWithoutBidderIsNamedByTheStartOfItsText) {
    CardTexts texts;
    texts.card = "  A bid without a name, whose amount says Bid, 30 USD and more text after it";
    texts.fields[static_cast<std::size_t>(BidField::amount)] = "Bid, 30 USD";
    const auto reading = read_bid_card(texts);
    ASSERT_TRUE(reading);
    ASSERT_EQ(reading->unread_fields.size(), 1u);
    EXPECT_EQ(reading->unread_fields[0].rfind("bid card \"A bid without a name, whose amount says \": the amount", 0), 0u)
        << reading->unread_fields[0];
}

}  // namespace
}  // namespace ostrelle::bid_worker
