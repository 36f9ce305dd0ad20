// Tests of FreelancerBrowser's helpers that need no browser.
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "bid_worker/freelancer_browser/helpers.hpp"
#include "bid_worker/freelancer_browser/freelancer_browser.hpp"

namespace ostrelle::bid_worker {
namespace {

// Checks plain helper functions with fixed inputs and no browser: amounts turned into whole-number
// text, trimming, id parsing and directory creation. The text helpers are called directly on
// literal values, while the directory tests use a fixture that gives each test its own temporary
// root and removes it afterwards.
TEST(WholeNumberText, DropsTheFractionTowardZero) {
    // The cut is toward zero, neither rounding nor flooring: 149.99 gives 149 and -3.7 gives -3,
    // while -0.5 loses its sign as well and gives 0. The largest row must come out in full digits,
    // with no exponent.
    const struct {
        double amount;
        const char* typed;
    } cases[] = {
        {149.99, "149"}, {150, "150"}, {0.5, "0"}, {0.0, "0"}, {-0.5, "0"}, {-3.7, "-3"}, {1e15 + 0.5, "1000000000000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(whole_number_text(c.amount), c.typed) << c.amount;
}

TEST(WholeNumberText, RefusesAmountsThatAreNotNumbers) {
    EXPECT_THROW(whole_number_text(std::nan("")), std::invalid_argument);
    EXPECT_THROW(whole_number_text(std::numeric_limits<double>::infinity()), std::invalid_argument);
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    EXPECT_EQ(trim_white_space("  \n\tLogo design\u00a0 "), "Logo design");
    EXPECT_EQ(trim_white_space("\u3000caf\u00e9 au lait\u2003"), "caf\u00e9 au lait");
    EXPECT_EQ(trim_white_space(" \u00a0 "), "");
    EXPECT_EQ(trim_white_space("\u00e9"), "\u00e9");
}

TEST(ParsePositiveId, GivesOnlyNonZeroIdsThatFit) {
    EXPECT_EQ(parse_positive_id("4242"), 4242);
    EXPECT_EQ(parse_positive_id("007"), 7);
    EXPECT_EQ(parse_positive_id("0"), std::nullopt);
    EXPECT_EQ(parse_positive_id(""), std::nullopt);
    // Twenty nines is about 1e20, beyond even an unsigned 64-bit integer, so the answer is no id
    // rather than a wrapped or clamped one.
    EXPECT_EQ(parse_positive_id("99999999999999999999"), std::nullopt);
}

class BrowserDirectories : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/fbrowser-dirs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    std::filesystem::path root;
};

TEST_F(BrowserDirectories, CreatesBothWithParentsAndKeepsTheProfilePrivate) {
    BrowserSettings settings{root / "a" / "screenshots", root / "b" / "browser_data", "http://127.0.0.1:1", true};
    create_browser_directories(settings);
    EXPECT_TRUE(std::filesystem::is_directory(settings.SCREENSHOT_DIR));
    struct stat info {};
    ASSERT_EQ(::stat(settings.BROWSER_DATA_DIR.c_str(), &info), 0);
    // The mask drops the file-type bits from st_mode and leaves the permissions: full access for
    // the owner, none for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0700);

    EXPECT_NO_THROW(create_browser_directories(settings)) << "existing directories are fine";
}

TEST_F(BrowserDirectories, AFileInTheWayEndsTheSetUp) {
    std::ofstream(root / "browser_data") << "not a directory";
    BrowserSettings settings{root / "screenshots", root / "browser_data", "http://127.0.0.1:1", true};
    EXPECT_THROW(create_browser_directories(settings), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace ostrelle::bid_worker
