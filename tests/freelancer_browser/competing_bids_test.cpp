// Competing bids read from the marketplace stand-in's project pages: bid cards, the
// page-text layouts, and the failures that leave bids out or end the scrape.
#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "runtime/text.hpp"
#include "tests/freelancer_browser/market.hpp"

namespace ostrelle::fbtest {
namespace {

using bid_worker::CompetingBid;
using bid_worker::FreelancerBrowserProbe;

// Scrapes competing bids from project pages through the browser and checks the records, log lines
// and screenshots. Bid cards give records with a rating and reviews; on pages without cards the
// text of containers or list items gives records that have neither. A test puts its page in place
// first and then runs the scrape, which opens the project unless it is open already. The last test
// calls the card search and the extraction separately, to change the page between them. The
// pointer by_user returns points into the vector passed in and is null when the name is missing.
const CompetingBid* by_user(const std::vector<CompetingBid>& bids, const std::string& username) {
    const auto found = std::find_if(bids.begin(), bids.end(), [&](const CompetingBid& b) { return b.username == username; });
    return found == bids.end() ? nullptr : &*found;
}

// Keeps the order and the blank names, so one comparison checks which bids were read, how many and
// in what order.
std::vector<std::string> usernames(const std::vector<CompetingBid>& bids) {
    std::vector<std::string> out;
    for (const auto& bid : bids) out.push_back(bid.username);
    return out;
}

// Takes a string as the piece because the std::string fill constructor repeats a single char, and
// an accented letter takes two bytes.
std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

class CompetingBids : public ::testing::Test {
protected:
    Market& m = market();
    LogCapture logs;
};

TEST_F(CompetingBids, CardsReadTheWorkedReadingsOfEachField) {
    m.show(9001, "bid_cards");
    const auto bids = m.run(m.browser->scrape_competing_bids(9001));

    // A row's zeros are checks as well: a field that is missing or does not read must stay 0 and
    // not pick up a number from another part of the card.
    const struct {
        std::string username;
        double amount;
        std::int64_t period;
        double rating;
        std::int64_t reviews;
    } cases[] = {
        {"amount_usd", 1250.5, 0, 0, 0},        {"amount_one_decimal", 1234.5, 0, 0, 0},
        {"amount_three_decimals", 12.345, 0, 0, 0}, {"period_range", 0, 5, 0, 0},
        {"period_joined", 0, 10, 0, 0},         {"period_capital", 0, 0, 0, 0},
        {"period_nbsp", 0, 7, 0, 0},            {"rating_count", 0, 0, 5.0, 0},
        {"reviews_thousands", 0, 0, 0, 1204},   {"hidden_bidder", 40, 0, 0, 0},
        {"empty_description", 75, 0, 0, 0},     {"amount_comma_first", 0, 0, 0, 0},
        {"rating_none", 0, 0, 0, 0},            {"rating_version", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.username);
        const auto* bid = by_user(bids, c.username);
        // Ends the whole test, not just this case, before the null pointer is used.
        ASSERT_NE(bid, nullptr);
        EXPECT_DOUBLE_EQ(bid->amount, c.amount);
        EXPECT_EQ(bid->period, c.period);
        // A card always carries a rating and reviews, 0 when nothing was read. An empty optional
        // would not equal an optional holding 0, so this tells the two apart.
        EXPECT_EQ(bid->rating, std::optional<double>(c.rating));
        EXPECT_EQ(bid->reviews, std::optional<std::int64_t>(c.reviews));
    }
}

TEST_F(CompetingBids, CardsKeepDocumentOrderAndANumberThatDoesNotReadCostsOnlyItsField) {
    m.show(9002, "bid_cards");
    const auto bids = m.run(m.browser->scrape_competing_bids(9002));

    // The hidden card counts; the empty card goes without a line; three cards whose
    // numbers do not read stay, with one WARNING each naming the card and the field.
    EXPECT_EQ(usernames(bids), (std::vector<std::string>{"amount_usd", "amount_one_decimal", "amount_three_decimals",
                                                         "period_range", "period_joined", "period_capital",
                                                         "period_nbsp", "rating_count", "reviews_thousands",
                                                         "hidden_bidder", "", "amount_comma_first", "rating_none",
                                                         "rating_version", "empty_description", "long_text"}));
    // The warnings come in the order of the cards, which is why each can be checked by its index.
    const auto warnings = logs.starting_with("Error extracting bid info: ");
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_NE(warnings[0].find("bid card \"amount_comma_first\": the amount \",\""), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("bid card \"rating_none\": the rating \".\""), std::string::npos) << warnings[1];
    EXPECT_NE(warnings[2].find("bid card \"rating_version\": the rating \"4.9.1\""), std::string::npos) << warnings[2];
    // The prefix search returns texts without their level, so the level is taken from the full
    // records.
    for (const auto& line : logs.lines()) {
        if (line.message.starts_with("Error extracting")) {
            EXPECT_EQ(line.level, log::Level::warning);
        }
    }
    EXPECT_TRUE(logs.has("Clicked Bids tab"));
    EXPECT_TRUE(logs.has("Scraped 16 bids from cards"));
    // Once the cards have given bids, the page text is not read as well; otherwise the same bids
    // could be counted twice.
    EXPECT_TRUE(logs.starting_with("Scraped 16 bids from page text").empty());
    EXPECT_EQ(shots_named(m.shots(), "bids_9002").size(), 1u);
}

TEST_F(CompetingBids, DescriptionFallsBackToTheCardTextAndTextsAreCutByCharacter) {
    m.show(9003, "bid_cards");
    const auto bids = m.run(m.browser->scrape_competing_bids(9003));

    // Index 10 is the place of the blank name in the order checked by the test before this one.
    const auto& plain = bids.at(10);  // the card without any of the six sub-elements
    EXPECT_EQ(plain.raw_text, "Just a note from a bidder, nothing else.");
    EXPECT_EQ(plain.description, plain.raw_text);
    EXPECT_EQ(plain.amount, 0);
    EXPECT_EQ(plain.rating, std::optional<double>(0));

    // A description without text falls back to the card's text just as a missing one does.
    const auto* empty = by_user(bids, "empty_description");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->description, empty->raw_text);
    EXPECT_EQ(empty->raw_text.rfind("empty_description", 0), 0u);

    // 2100 two-byte characters: the cuts count characters, not bytes.
    const auto* long_text = by_user(bids, "long_text");
    ASSERT_NE(long_text, nullptr);
    // The 2100 characters are cut to 2000, which is 4000 bytes; a cut by bytes would keep half as
    // many.
    EXPECT_EQ(long_text->description, repeat("\u00e9", 2000));
    // The card's text has a shorter limit of 1000 characters. It begins with the bidder's name and
    // ends in at least 900 of the repeated letters, so it is the start of the card that is kept.
    EXPECT_EQ(text::code_point_count(long_text->raw_text), 1000u);
    EXPECT_EQ(long_text->raw_text.rfind("long_text", 0), 0u);
    EXPECT_TRUE(ends_with(long_text->raw_text, repeat("\u00e9", 900)));
}

TEST_F(CompetingBids, PageTextContainersGiveOneRecordEachWithoutRatingOrReviews) {
    m.show(9010, "bid_containers");
    const auto bids = m.run(m.browser->scrape_competing_bids(9010));

    ASSERT_EQ(bids.size(), 3u);
    EXPECT_EQ(bids[0].raw_text, "First container: $120 in 4 days");
    // The spaces at both ends stay: text from a container is not trimmed.
    EXPECT_EQ(bids[1].raw_text, "  Second container, kept as shown  ");
    // An empty container still gives a record, whereas an empty card is left out.
    EXPECT_EQ(bids[2].raw_text, "");
    for (const auto& bid : bids) {
        EXPECT_FALSE(bid.rating.has_value());
        EXPECT_FALSE(bid.reviews.has_value());
        EXPECT_EQ(bid.username, "");
        EXPECT_EQ(bid.amount, 0);
        // The JSON drops both members altogether instead of writing null or 0, so a reader can
        // tell a rating that was not read from a rating of zero.
        const auto json = bid_worker::competing_bid_json(bid);
        EXPECT_FALSE(json.contains("rating"));
        EXPECT_FALSE(json.contains("reviews"));
    }
    EXPECT_TRUE(logs.has("Scraped 3 bids from page text"));
}

TEST_F(CompetingBids, PageTextSectionsGiveEveryItemLongerThanTwentyCharacters) {
    m.show(9011, "bid_sections");
    const auto bids = m.run(m.browser->scrape_competing_bids(9011));

    // A page without the tab is no failure; the scrape goes on with what is shown.
    EXPECT_TRUE(logs.has("Could not find Bids tab \u2014 trying to scrape from current page"));
    ASSERT_EQ(bids.size(), 7u);
    EXPECT_EQ(bids[0].raw_text, "123456789012345678901");  // 21 characters; the 20-character item is left out
    EXPECT_EQ(bids[1].raw_text, "Padded item text that is long enough");
    // The outer item and the article inside it both count, so the inner text appears twice: within
    // this record and as the next one.
    EXPECT_EQ(bids[2].raw_text.rfind("Outer item holding another", 0), 0u);
    EXPECT_NE(bids[2].raw_text.find("Inner article of the outer item"), std::string::npos);
    EXPECT_EQ(bids[3].raw_text, "Inner article of the outer item");
    // The nested section repeats its card.
    EXPECT_EQ(bids[4].raw_text, "A card inside a nested bids section");
    EXPECT_EQ(bids[5].raw_text, "A card inside a nested bids section");
    EXPECT_EQ(bids[6].raw_text, "Item of a later tab panel section");
    for (const auto& bid : bids) EXPECT_FALSE(bid.rating.has_value() || bid.reviews.has_value());
    EXPECT_TRUE(logs.has("Scraped 7 bids from page text"));
}

TEST_F(CompetingBids, ScrapesTheOpenProjectWithoutNavigatingAgain) {
    auto project = standins::default_project("9020");
    m.site.set_project(project);
    // Opens the project beforehand; this is the one request that the count below allows.
    const auto navigation = m.run(m.browser->goto_project(9020));
    ASSERT_TRUE(navigation.success) << navigation.error;
    const auto bids = m.run(m.browser->scrape_competing_bids(9020));
    EXPECT_EQ(m.project_requests(9020), 1u);
    EXPECT_EQ(usernames(bids), (std::vector<std::string>{"alice_dev", "bob_codes", "carol_w"}));

    // An address that holds the id only inside a longer number passes the test too.
    const auto other = m.run(m.browser->scrape_competing_bids(902));
    EXPECT_EQ(m.project_requests(902), 0u);
    // These are the three bids of project 9020, whose page is still open: 902 is found inside
    // 9020, so no other page is loaded.
    EXPECT_EQ(other.size(), 3u);
}

TEST_F(CompetingBids, ABidsTabThatKeepsTheNetworkBusyEndsWithTheErrorLine) {
    m.show(9030, "", {"bids_tab_busy"});
    const auto bids = m.run(m.browser->scrape_competing_bids(9030));

    // The failure is logged and ends in an empty list instead of an exception, even though the tab
    // had already been clicked.
    EXPECT_TRUE(bids.empty());
    EXPECT_TRUE(logs.has("Clicked Bids tab"));
    const auto errors = logs.starting_with("Error scraping bids for FL#9030: ");
    ASSERT_EQ(errors.size(), 1u);
    // The message quotes the limit that ran out, so this check depends on the quiet-network limit
    // the market's browser is given.
    EXPECT_NE(errors[0].find("did not go quiet within 1500 ms"), std::string::npos) << errors[0];
    // The wait after the click comes before the screenshot, so its failure leaves no file.
    EXPECT_TRUE(shots_named(m.shots(), "bids_9030").empty());
}

TEST_F(CompetingBids, AProjectThatCannotBeOpenedGivesNothingAndNoScreenshot) {
    m.show(9040, "", {"busy_network"});
    const auto bids = m.run(m.browser->scrape_competing_bids(9040));

    EXPECT_TRUE(bids.empty());
    // A failed navigation has a log line of its own, different from the one for a scrape that
    // fails after the page is open.
    const auto errors = logs.starting_with("Cannot navigate to project: ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("did not go quiet"), std::string::npos) << errors[0];
    // The scrape stops before it looks for the tab, so neither the click nor the screenshot may
    // appear.
    EXPECT_TRUE(logs.starting_with("Clicked Bids tab").empty());
    EXPECT_TRUE(shots_named(m.shots(), "bids_9040").empty());
}

TEST_F(CompetingBids, AFailingPageScriptGivesTheWarningAndNoBids) {
    // No bid card; a bid container whose text cannot be read fails the page-text script.
    // The page's own scripts cannot reach our realm, so the lock is set there, on the
    // open project, the way a page-side lock used to reach us.
    m.site.serve_page("/projects/9050", R"(<!DOCTYPE html><html><body><h1>Locked</h1>
<div class="bidder-locked">A bid nobody may read</div></body></html>)");
    // The project must be open before the lock is set. The scrape then stays on this page; loading
    // it again would bring a new element without the lock.
    ASSERT_TRUE(m.run(m.browser->goto_project(9050)).success);
    // A property defined on the element itself hides the innerText it inherits, so reading the
    // text throws for a script in this same realm.
    m.run(m.browser->page().evaluate(R"(() => { Object.defineProperty(document.querySelector(".bidder-locked"),
        "innerText", { get() { throw new Error("this text is locked"); } }); })"));
    const auto bids = m.run(m.browser->scrape_competing_bids(9050));

    EXPECT_TRUE(bids.empty());
    const auto warnings = logs.starting_with("JS bid extraction failed: ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("this text is locked"), std::string::npos) << warnings[0];
    // A failed script does not end the scrape: the count is still logged, and the screenshot is
    // still taken, unlike after a failed navigation.
    EXPECT_TRUE(logs.has("Scraped 0 bids from page text"));
    EXPECT_EQ(shots_named(m.shots(), "bids_9050").size(), 1u);
}

TEST_F(CompetingBids, TextsThePageLocksFromItsOwnScriptsAreReadAllTheSame) {
    // Here the page's own script sets the same lock, in the page's realm. The scraping script runs
    // in another one and still sees the inherited innerText.
    m.site.serve_page("/projects/9051", R"(<!DOCTYPE html><html><body><h1>Locked</h1>
<div class="bidder-locked">A bid its page would hide</div>
<script>Object.defineProperty(document.querySelector(".bidder-locked"), "innerText",
  { get() { throw new Error("this text is locked"); } });</script></body></html>)");
    const auto bids = m.run(m.browser->scrape_competing_bids(9051));

    ASSERT_EQ(bids.size(), 1u);
    EXPECT_EQ(bids[0].raw_text, "A bid its page would hide");
    // The text alone could not show that the script ran without an error, so the warning is ruled
    // out too.
    EXPECT_TRUE(logs.starting_with("JS bid extraction failed: ").empty());
    EXPECT_TRUE(logs.has("Scraped 1 bids from page text"));
}

TEST_F(CompetingBids, ACardThatLeftThePageIsLeftOutAndTheOthersAreKept) {
    auto project = standins::default_project("9060");
    m.site.set_project(project);
    ASSERT_TRUE(m.run(m.browser->goto_project(9060)).success);
    // The search returns handles to the three cards, which are kept while the page changes under
    // them.
    auto cards = m.run(FreelancerBrowserProbe::find_bid_cards(*m.browser));
    ASSERT_EQ(cards.size(), 3u);
    // Index 1 is the second card, the one of bob_codes. Its handle stays in the list but now
    // points to an element outside the document.
    m.run(m.browser->page().evaluate("document.querySelectorAll('.BidItem')[1].remove()"));

    const auto bids = m.run(FreelancerBrowserProbe::extract_cards_together(*m.browser, cards));
    EXPECT_EQ(usernames(bids), (std::vector<std::string>{"alice_dev", "carol_w"}));
    // The line begins like the one for a number that does not read, but here the whole card is
    // lost and not just one field.
    const auto warnings = logs.starting_with("Error extracting bid info: ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("no longer attached"), std::string::npos) << warnings[0];
}

}  // namespace
}  // namespace ostrelle::fbtest
