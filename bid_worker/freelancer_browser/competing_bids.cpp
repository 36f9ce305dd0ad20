// Competing bids: the project page's bids tab read into CompetingBid records, from the
// bid cards or, when the page has none, from its text.
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "bid_worker/freelancer_browser/bid_reading.hpp"
#include "bid_worker/freelancer_browser/freelancer_browser.hpp"
#include "bid_worker/freelancer_browser/helpers.hpp"
#include "bid_worker/freelancer_browser/selector_lists.hpp"
#include "runtime/log.hpp"

namespace ostrelle::bid_worker {

const std::vector<std::string> BIDS_TABS = {
    R"(a:has-text("Bids"))", R"(a:has-text("Proposals"))", R"(button:has-text("Bids"))",
    R"([data-tab="bids"])",  R"(a[href*="bids"])",         R"(.TabsContainer a:has-text("Bids"))",
};

const std::vector<std::string> CARD_SELECTORS = {
    ".BidList .BidItem",   ".bid-list .bid-item",         R"([class*="BidItem"])", R"([class*="bid-card"])",
    R"([class*="ProposalCard"])", ".FreelancerBid",       "fl-bid-item",           R"([data-testid="bid-item"])",
    "app-bid-item",        "app-proposal-item",
};

namespace {

namespace json = boost::json;

log::Logger& logger() { return log::get_logger("bidder.browser"); }

constexpr int SCROLLS = 5;

// Every card in one page call, by the engine's own query and inner-text rules. A card
// that fails gives its error instead of its texts, so the others are still read. The
// answer comes as one JSON text: for thousands of cards that crosses far faster than
// the protocol's value-by-value form.
const std::string READ_CARDS = R"((engine, cards, selectors) => JSON.stringify(cards.map((card) => {
    try {
        return {
            text: engine.innerText(card),
            fields: selectors.map((selector) => {
                const element = engine.query(card, selector);
                return element ? engine.innerText(element) : null;
            }),
        };
    } catch (e) {
        return { error: String((e && e.message) || e).replace(/^ostrelle:[a-z]+:/, '') };
    }
})))";

// The page-text path: the bid containers' rendered texts, else the items of the bid
// sections (nothing de-duplicated); the host trims, counts and cuts.
const std::string PAGE_TEXT_SCRIPT = R"(() => {
    const rendered = (el) => el.innerText ?? el.textContent ?? '';
    const containers = document.querySelectorAll(
        '[class*="BidItem"], [class*="bid-item"], [class*="ProposalCard"], [class*="FreelancerBid"], ' +
        '[class*="bidder"], app-bid-item, app-proposal-item');
    if (containers.length > 0) return { containers: Array.from(containers, rendered) };
    const items = [];
    const sections = document.querySelectorAll(
        '[class*="bid-list"], [class*="BidList"], [class*="proposals"], #bids, [role="tabpanel"]');
    for (const section of sections) {
        for (const item of section.querySelectorAll('li, article, .card, [class*="Item"]')) items.push(rendered(item));
    }
    return { items };
})";

json::value field_selectors() {
    json::array out;
    for (const auto& selector : BID_FIELD_SELECTORS) out.emplace_back(selector);
    return out;
}

std::string text_of(const json::value& value) { return value.is_string() ? std::string(value.get_string()) : std::string(); }

// READ_CARDS' answer as a list of entries; anything else gives an empty list.
json::array card_entries(const json::value& answer) {
    if (!answer.is_string()) return {};
    boost::system::error_code ec;
    auto parsed = json::parse(answer.get_string(), ec);
    if (ec || !parsed.is_array()) return {};
    return std::move(parsed.as_array());
}

// One card's entry of READ_CARDS' answer as its record; a card that failed, in the page
// or in reading its numbers, is left out with its WARNING.
std::optional<CompetingBid> card_record(const json::value& entry) {
    const auto* object = entry.if_object();
    if (!object) {
        logger().warning("Error extracting bid info: the page gave no texts for the card");
        return std::nullopt;
    }
    if (const auto* error = object->if_contains("error")) {
        logger().warning("Error extracting bid info: {}", text_of(*error));
        return std::nullopt;
    }
    CardTexts texts;
    if (const auto* card = object->if_contains("text")) texts.card = text_of(*card);
    if (const auto* fields = object->if_contains("fields"); fields && fields->is_array()) {
        const auto& list = fields->get_array();
        for (std::size_t i = 0; i < BID_FIELD_COUNT && i < list.size(); ++i) {
            if (list[i].is_string()) texts.fields[i] = std::string(list[i].get_string());
        }
    }
    try {
        return read_bid_card(texts);
    } catch (const BidReadError& e) {
        logger().warning("Error extracting bid info: {}", e.what());
        return std::nullopt;
    }
}

std::vector<std::string> texts_of(const json::value& list) {
    std::vector<std::string> out;
    if (const auto* array = list.if_array()) {
        for (const auto& item : *array) out.push_back(text_of(item));
    }
    return out;
}

}  // namespace

task<std::vector<CompetingBid>> FreelancerBrowser::scrape_competing_bids(std::int64_t freelancer_project_id) {
    std::vector<CompetingBid> bids;
    const auto failure = co_await failure_of(scrape_steps(bids, freelancer_project_id));
    if (failure) logger().error("Error scraping bids for FL#{}: {}", freelancer_project_id, log::error_message(failure));
    co_return bids;
}

task<void> FreelancerBrowser::scrape_steps(std::vector<CompetingBid>& bids, std::int64_t id) {
    // A plain substring test: right after goto_project for the same project, no second
    // navigation.
    const auto url = co_await page().url();
    if (url.find(std::to_string(id)) == std::string::npos) {
        const auto navigation = co_await goto_project(id);
        if (!navigation.success) {
            logger().error("Cannot navigate to project: {}", navigation.error);
            co_return;
        }
    }

    if (auto tab = co_await _try_selectors(BIDS_TABS)) {
        co_await tab->click();
        logger().info("Clicked Bids tab");
        co_await sleep_for(timings_.bids_tab_pause);
        co_await page().wait_for_load_state("networkidle", timings_.bids_tab_idle);
    } else {
        logger().warning("Could not find Bids tab \u2014 trying to scrape from current page");
    }

    // Lists that load as they come into view.
    for (int i = 0; i < SCROLLS; ++i) {
        co_await page().evaluate("window.scrollBy(0, 800)");
        co_await sleep_for(timings_.scroll_pause);
    }

    const auto cards = co_await _find_bid_cards();
    if (!cards.empty()) {
        bids = co_await extract_bids_info(cards);
        logger().info("Scraped {} bids from cards", bids.size());
    } else {
        bids = co_await _extract_bids_from_page();
        logger().info("Scraped {} bids from page text", bids.size());
    }
    co_await _screenshot(fmt::format("bids_{}", id));
}

task<std::vector<browser::Element>> FreelancerBrowser::_find_bid_cards() {
    for (const auto& selector : CARD_SELECTORS) {
        try {
            auto cards = co_await page().query_selector_all(selector);
            if (!cards.empty()) co_return cards;
        } catch (...) {
            rethrow_if_cancelled();
        }
    }
    co_return std::vector<browser::Element>{};
}

task<std::optional<CompetingBid>> FreelancerBrowser::_extract_bid_info(const browser::Element& card) {
    std::vector<browser::Element> one_card;  // built before the suspension (GCC 12 and initializer lists)
    one_card.push_back(card);
    json::value answer;
    std::exception_ptr failure;
    try {
        answer = co_await page().evaluate_with_engine(READ_CARDS, one_card, field_selectors());
    } catch (...) {
        rethrow_if_cancelled();
        failure = std::current_exception();
    }
    if (failure) {
        logger().warning("Error extracting bid info: {}", log::error_message(failure));
        co_return std::nullopt;
    }
    const auto entries = card_entries(answer);
    co_return card_record(entries.empty() ? json::value() : entries.front());
}

task<std::vector<CompetingBid>> FreelancerBrowser::extract_bids_info(const std::vector<browser::Element>& cards) {
    std::vector<CompetingBid> bids;
    json::value answer;
    bool read_together = true;
    try {
        answer = co_await page().evaluate_with_engine(READ_CARDS, cards, field_selectors());
    } catch (...) {
        rethrow_if_cancelled();
        read_together = false;
    }
    const auto entries = card_entries(answer);
    if (read_together && entries.size() == cards.size()) {
        for (const auto& entry : entries) {
            if (auto bid = card_record(entry)) bids.push_back(std::move(*bid));
        }
        co_return bids;
    }
    // One card that left the document fails the page call as a whole: read them one by
    // one, so only the cards that fail are left out, each with its own line.
    for (const auto& card : cards) {
        auto bid = co_await _extract_bid_info(card);
        if (bid) bids.push_back(std::move(*bid));
    }
    co_return bids;
}

task<std::vector<CompetingBid>> FreelancerBrowser::_extract_bids_from_page() {
    json::value answer;
    std::exception_ptr failure;
    try {
        answer = co_await page().evaluate(PAGE_TEXT_SCRIPT);
    } catch (...) {
        rethrow_if_cancelled();
        failure = std::current_exception();
    }
    if (failure) {
        logger().warning("JS bid extraction failed: {}", log::error_message(failure));
        co_return std::vector<CompetingBid>{};
    }
    const auto* object = answer.if_object();
    if (!object) co_return std::vector<CompetingBid>{};
    if (const auto* containers = object->if_contains("containers")) co_return bids_from_containers(texts_of(*containers));
    if (const auto* items = object->if_contains("items")) co_return bids_from_items(texts_of(*items));
    co_return std::vector<CompetingBid>{};
}

}  // namespace ostrelle::bid_worker
