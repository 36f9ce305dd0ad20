// Reading a bid card's texts into its record, without a browser.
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
    const auto bid = read_bid_card(card_with(BidField::period, digits));
    ASSERT_TRUE(bid);
    EXPECT_EQ(bid->period, 0);
}

}  // namespace
}  // namespace ostrelle::bid_worker
