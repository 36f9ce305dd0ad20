// Tests of code-point cuts and lengths.
#include "runtime/text.hpp"

#include <gtest/gtest.h>

namespace ostrelle::text {
namespace {

// Checks that text is cut and counted in code points rather than bytes, and that malformed UTF-8
// is recognised. Each CutCase is one row of a table that a single loop runs through cut().
struct CutCase {
    std::string input;
    std::size_t limit;
    std::string expected;
};

TEST(TextCut, CountsCodePointsAndNeverSplitsACharacter) {
    // One literal below is split before "cd" because a hex escape takes in every hex digit that
    // follows, and c and d are such digits.
    const CutCase cases[] = {
        {"hello", 3, "hel"},
        {"hello", 5, "hello"},
        {"hello", 50, "hello"},
        {"", 4, ""},
        {"abc", 0, ""},
        {"ab\xc3\xa9" "cd", 3, "ab\xc3\xa9"},                        // é is two bytes
        {"\xe2\x80\x94\xe2\x80\x94\xe2\x80\x94", 2, "\xe2\x80\x94\xe2\x80\x94"},  // em dashes
        {"a\xf0\x9f\x98\x80z", 2, "a\xf0\x9f\x98\x80"},               // emoji beyond the BMP
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cut(c.input, c.limit), c.expected) << c.input << " / " << c.limit;
    }
}

TEST(TextCut, CountsCodePoints) {
    // The characters take 1, 2 and 4 bytes: seven bytes, but three code points.
    EXPECT_EQ(code_point_count("a\xc3\xa9\xf0\x9f\x98\x80"), 3u);
}

TEST(TextUtf8, TellsWellFormedFromBroken) {
    EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xf0\x9f\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xff"));
    EXPECT_FALSE(is_valid_utf8("\xc3"));            // cut short
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));        // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));    // surrogate
}

}  // namespace
}  // namespace ostrelle::text
