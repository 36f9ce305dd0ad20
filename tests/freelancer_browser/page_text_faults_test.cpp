// Competing bids from pages whose texts or scripts work against the reading: lone
// UTF-16 surrogates, a page that breaks the card read, cards of a replaced document.
#include <string>

#include <gtest/gtest.h>

#include "tests/freelancer_browser/market.hpp"

namespace ostrelle::fbtest {
namespace {

using bid_worker::FreelancerBrowserProbe;

const std::string REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Two bid cards; the page's script writes texts cut inside an emoji into the first.
const std::string CARDS_WITH_LONE_SURROGATES = R"(<!DOCTYPE html><html><body><h1>Cut texts</h1>
<div class="BidList">
  <div class="BidItem"><a class="Username" href="/u/one">one</a><span class="BidAmount">$90 USD</span>
    <p class="BidDescription">placeholder</p></div>
  <div class="BidItem"><a class="Username" href="/u/two">plain_two</a><span class="BidAmount">$80 USD</span>
    <p class="BidDescription">Plain text</p></div>
</div>
<script>
  const first = document.querySelector('.BidItem');
  first.querySelector('.Username').textContent = 'cut_\uD83D';
  first.querySelector('.BidDescription').textContent = 'Emoji cut here \uD83D, a lone low half \uDE00 too';
</script></body></html>)";

class PageTextFaults : public ::testing::Test {
protected:
    Market& m = market();
    LogCapture logs;
};

TEST_F(PageTextFaults, LoneSurrogatesInCardTextsBecomeReplacementCharacters) {
    m.site.serve_page("/projects/9070", CARDS_WITH_LONE_SURROGATES);
    const auto bids = m.run(m.browser->scrape_competing_bids(9070));

    ASSERT_EQ(bids.size(), 2u) << ::testing::PrintToString(logs.messages());
    EXPECT_EQ(bids[0].username, "cut_" + REPLACEMENT);
    EXPECT_EQ(bids[0].description, "Emoji cut here " + REPLACEMENT + ", a lone low half " + REPLACEMENT + " too");
    EXPECT_EQ(bids[0].amount, 90);
    EXPECT_EQ(bids[1].username, "plain_two");
    EXPECT_TRUE(logs.starting_with("Error extracting bid info: ").empty());
    EXPECT_TRUE(logs.has("Scraped 2 bids from cards"));
}

TEST_F(PageTextFaults, LoneSurrogatesInPageTextBecomeReplacementCharacters) {
    m.site.serve_page("/projects/9071", R"(<!DOCTYPE html><html><body><h1>Cut texts</h1>
<div class="bidder-one">placeholder</div>
<script>document.querySelector('.bidder-one').textContent = 'Bid text cut \uD83D';</script>
</body></html>)");
    const auto started = steady_clock::now();
    const auto bids = m.run(m.browser->scrape_competing_bids(9071));

    ASSERT_EQ(bids.size(), 1u) << ::testing::PrintToString(logs.messages());
    EXPECT_EQ(bids[0].raw_text, "Bid text cut " + REPLACEMENT);
    EXPECT_TRUE(logs.starting_with("JS bid extraction failed: ").empty());
    // Far from the 30 s a command waits for an answer that never comes.
    EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(20));
}

// A failure of the page while it reads the cards together (here its JSON is broken)
// would only repeat card by card: the scrape ends with its error line instead.
TEST_F(PageTextFaults, APageFailureOfTheCardReadIsNotRepeatedCardByCard) {
    m.site.serve_page("/projects/9072", R"(<!DOCTYPE html><html><body><h1>Broken JSON</h1>
<div class="BidList">
  <div class="BidItem"><a class="Username" href="/u/one">one</a><span class="BidAmount">$90 USD</span></div>
  <div class="BidItem"><a class="Username" href="/u/two">two</a><span class="BidAmount">$80 USD</span></div>
</div>
</body></html>)");
    // The page's own scripts cannot reach the realm our reader runs in, so the fault is
    // put there, on the open project.
    ASSERT_TRUE(m.run(m.browser->goto_project(9072)).success);
    m.run(m.browser->page().evaluate("() => { JSON.stringify = () => { throw new Error('this page broke JSON'); }; }"));
    const auto bids = m.run(m.browser->scrape_competing_bids(9072));

    EXPECT_TRUE(bids.empty());
    EXPECT_TRUE(logs.starting_with("Error extracting bid info: ").empty()) << ::testing::PrintToString(logs.messages());
    const auto errors = logs.starting_with("Error scraping bids for FL#9072: ");
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(logs.messages());
    EXPECT_NE(errors[0].find("this page broke JSON"), std::string::npos) << errors[0];
}

// Cards whose document was replaced fail the read together; each is then tried alone
// and left out with its own line.
TEST_F(PageTextFaults, CardsOfAReplacedDocumentAreTriedOneByOne) {
    m.site.set_project(standins::default_project("9073"));
    m.site.set_project(standins::default_project("9074"));
    ASSERT_TRUE(m.run(m.browser->goto_project(9073)).success);
    auto cards = m.run(FreelancerBrowserProbe::find_bid_cards(*m.browser));
    ASSERT_EQ(cards.size(), 3u);
    ASSERT_TRUE(m.run(m.browser->goto_project(9074)).success);

    const auto bids = m.run(FreelancerBrowserProbe::extract_cards_together(*m.browser, cards));
    EXPECT_TRUE(bids.empty());
    const auto warnings = logs.starting_with("Error extracting bid info: ");
    ASSERT_EQ(warnings.size(), 3u);
    for (const auto& warning : warnings) EXPECT_NE(warning.find("gone"), std::string::npos) << warning;
}

}  // namespace
}  // namespace ostrelle::fbtest
