// Competing bids: the project page's bids tab read into CompetingBid records, from the
// bid cards or, when the page has none, from its text.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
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

const std::string PAGE_TEXT_CONTAINERS =
    R"([class*="BidItem"], [class*="bid-item"], [class*="ProposalCard"], [class*="FreelancerBid"], )"
    R"([class*="bidder"], app-bid-item, app-proposal-item)";
const std::string PAGE_TEXT_SECTIONS =
    R"([class*="bid-list"], [class*="BidList"], [class*="proposals"], #bids, [role="tabpanel"])";
const std::string PAGE_TEXT_ITEMS = R"(li, article, .card, [class*="Item"])";

const std::vector<std::string> CARD_SELECTORS = {
    ".BidList .BidItem",   ".bid-list .bid-item",         R"([class*="BidItem"])", R"([class*="bid-card"])",
    R"([class*="ProposalCard"])", ".FreelancerBid",       "fl-bid-item",           R"([data-testid="bid-item"])",
    "app-bid-item",        "app-proposal-item",
};

namespace {

namespace json = boost::json;

constexpr int SCROLLS = 5;

// Texts leave the page well-formed (a lone surrogate, left where a script cut a text
// inside a character, becomes U+FFFD: the protocol's JSON cannot carry it) and cut to
// what a record can keep, white space at their ends first trimmed when asked, as the
// host trims it.
const std::string PAGE_TEXTS = R"(
    const white = /[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]/;
    const firstCodePoints = (text, limit) => {
        let units = 0;
        let count = 0;
        for (const character of text) {
            if (count++ === limit) return text.slice(0, units);
            units += character.length;
        }
        return text;
    };
    const sent = (value, limit, trim) => {
        let text = String(value ?? '');
        if (trim) {
            let start = 0;
            while (start < text.length && white.test(text[start])) start++;
            text = text.slice(start);
        }
        text = firstCodePoints(text, limit);
        if (trim) {
            let end = text.length;
            while (end > 0 && white.test(text[end - 1])) end--;
            text = text.slice(0, end);
        }
        return text.toWellFormed();
    };
)";

// Every card in one page call, by the engine's own query and inner-text rules. A card
// that fails gives its error instead of its texts, so the others are still read. The
// answer comes as one JSON text: for thousands of cards that crosses far faster than
// the protocol's value-by-value form.
const std::string READ_CARDS = "(engine, cards, reading) => {" + PAGE_TEXTS + R"(
    return JSON.stringify(cards.map((card) => {
        try {
            return {
                text: sent(engine.innerText(card), reading.cardLimit, true),
                fields: reading.selectors.map((selector, row) => {
                    const element = engine.query(card, selector);
                    return element ? sent(engine.innerText(element), reading.limits[row], true) : null;
                }),
            };
        } catch (e) {
            return { error: sent(String((e && e.message) || e), 1000, false).replace(/^ostrelle:[a-z]+:/, '') };
        }
    }));
})";

// A text as a JavaScript string literal.
std::string js_string(const std::string& text) { return json::serialize(json::string(text)); }

// The page-text path: the bid containers' rendered texts, else the items of the bid
// sections (nothing de-duplicated), cut in the page; the host counts and keeps.
const std::string PAGE_TEXT_SCRIPT = "() => {" + PAGE_TEXTS + "const limit = " + std::to_string(PAGE_TEXT_LIMIT) +
                                     "; const containerSelector = " + js_string(PAGE_TEXT_CONTAINERS) +
                                     "; const sectionSelector = " + js_string(PAGE_TEXT_SECTIONS) +
                                     "; const itemSelector = " + js_string(PAGE_TEXT_ITEMS) + ";" + R"(
    const rendered = (el) => el.innerText ?? el.textContent ?? '';
    const containers = document.querySelectorAll(containerSelector);
    if (containers.length > 0) return { containers: Array.from(containers, (el) => sent(rendered(el), limit, false)) };
    const items = [];
    for (const section of document.querySelectorAll(sectionSelector)) {
        for (const item of section.querySelectorAll(itemSelector)) items.push(sent(rendered(item), limit, true));
    }
    return { items };
})";

// What READ_CARDS reads per card: the field rows' selectors and how much of each text.
json::value card_reading() {
    json::array selectors;
    json::array limits;
    for (const auto& field : BID_FIELDS) {
        selectors.emplace_back(field.selectors);
        limits.emplace_back(field.text_limit);
    }
    return json::object{{"selectors", std::move(selectors)}, {"limits", std::move(limits)}, {"cardLimit", CARD_TEXT_LIMIT}};
}

std::string text_of(const json::value& value) { return value.is_string() ? std::string(value.get_string()) : std::string(); }

// READ_CARDS' answer as its list of entries, one per card.
json::array card_entries(const json::value& answer, std::size_t cards) {
    boost::system::error_code ec;
    json::value parsed;
    if (answer.is_string()) parsed = json::parse(answer.get_string(), ec);
    if (!answer.is_string() || ec || !parsed.is_array() || parsed.as_array().size() != cards) {
        throw browser::DriverError(fmt::format("The page's texts of {} bid cards cannot be read{}", cards,
                                               ec ? ": " + ec.message() : std::string()));
    }
    return std::move(parsed.as_array());
}

// One card's entry of READ_CARDS' answer as its record; a card that failed in the page
// is left out with its WARNING, a number that does not read leaves its field at the
// default with one.
std::optional<CompetingBid> card_record(const json::value& entry) {
    const auto* object = entry.if_object();
    if (!object) {
        browser_logger().warning("Error extracting bid info: the page gave no texts for the card");
        return std::nullopt;
    }
    if (const auto* error = object->if_contains("error")) {
        browser_logger().warning("Error extracting bid info: {}", text_of(*error));
        return std::nullopt;
    }
    CardTexts texts;
    if (const auto* card = object->if_contains("text")) texts.card = text_of(*card);
    if (const auto* fields = object->if_contains("fields"); fields && fields->is_array()) {
        const auto& list = fields->get_array();
        for (const auto& field : list) {
            texts.fields.push_back(field.is_string() ? std::optional<std::string>(field.get_string()) : std::nullopt);
        }
    }
    auto reading = read_bid_card(texts);
    if (!reading) return std::nullopt;
    for (const auto& unread : reading->unread_fields) browser_logger().warning("Error extracting bid info: {}", unread);
    return std::move(reading->bid);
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
    auto scrape = co_await collect_competing_bids(freelancer_project_id);
    co_return std::move(scrape.bids);
}

task<CompetingBidsScrape> FreelancerBrowser::collect_competing_bids(std::int64_t freelancer_project_id) {
    CompetingBidsScrape scrape;
    const auto failure = co_await failure_of(scrape_steps(scrape, freelancer_project_id));
    if (failure) {
        scrape.error = fmt::format("Error scraping bids for FL#{}: {}", freelancer_project_id, log::error_message(failure));
        browser_logger().error("{}", scrape.error);
    }
    co_return scrape;
}

task<void> FreelancerBrowser::scrape_steps(CompetingBidsScrape& scrape, std::int64_t id) {
    // A plain substring test: right after goto_project for the same project, no second
    // navigation.
    const auto url = co_await page().url();
    if (url.find(std::to_string(id)) == std::string::npos) {
        const auto navigation = co_await goto_project_to_read(id);
        if (!navigation.success) {
            scrape.error = fmt::format("Cannot navigate to project: {}", navigation.error);
            browser_logger().error("{}", scrape.error);
            co_return;
        }
    }

    co_await open_bids_list();
    const auto cards = co_await _find_bid_cards();
    if (!cards.empty()) {
        scrape.bids = co_await extract_cards_together(cards);
        browser_logger().info("Scraped {} bids from cards", scrape.bids.size());
    } else {
        scrape.bids = co_await _extract_bids_from_page();
        browser_logger().info("Scraped {} bids from page text", scrape.bids.size());
    }
    co_await _screenshot(fmt::format("bids_{}", id));
}

task<void> FreelancerBrowser::open_bids_list() {
    if (auto tab = co_await _try_selectors(BIDS_TABS)) {
        co_await tab->click();
        browser_logger().info("Clicked Bids tab");
        co_await sleep_for(timings_.bids_tab_pause);
        co_await page().wait_for_load_state("networkidle", timings_.bids_tab_idle);
    } else {
        browser_logger().warning("Could not find Bids tab \u2014 trying to scrape from current page");
    }
    // Lists that load as they come into view.
    for (int i = 0; i < SCROLLS; ++i) {
        co_await page().evaluate("window.scrollBy(0, 800)");
        co_await sleep_for(timings_.scroll_pause);
    }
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
    json::array entries;
    std::exception_ptr failure;
    try {
        entries = card_entries(co_await page().evaluate_with_engine(READ_CARDS, one_card, card_reading()), 1);
    } catch (...) {
        rethrow_if_cancelled();
        failure = std::current_exception();
    }
    if (failure) {
        browser_logger().warning("Error extracting bid info: {}", log::error_message(failure));
        co_return std::nullopt;
    }
    co_return card_record(entries.front());
}

task<std::vector<CompetingBid>> FreelancerBrowser::extract_cards_together(const std::vector<browser::Element>& cards) {
    std::vector<CompetingBid> bids;
    json::value answer;
    bool cards_gone = false;
    try {
        answer = co_await page().evaluate_with_engine(READ_CARDS, cards, card_reading());
    } catch (const browser::StaleElementError&) {
        cards_gone = true;
    }
    if (cards_gone) {
        // A card that left the document fails the page call as a whole: fall back to
        // _extract_bid_info card by card, so only the cards that fail are left out, each
        // with its own line. Any other failure is the page's (a time-out, a closed page)
        // and would only repeat for every card.
        for (const auto& card : cards) {
            auto bid = co_await _extract_bid_info(card);
            if (bid) bids.push_back(std::move(*bid));
        }
        co_return bids;
    }
    for (const auto& entry : card_entries(answer, cards.size())) {
        if (auto bid = card_record(entry)) bids.push_back(std::move(*bid));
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
        browser_logger().warning("JS bid extraction failed: {}", log::error_message(failure));
        co_return std::vector<CompetingBid>{};
    }
    const auto* object = answer.if_object();
    if (!object) co_return std::vector<CompetingBid>{};
    if (const auto* containers = object->if_contains("containers")) co_return bids_from_containers(texts_of(*containers));
    if (const auto* items = object->if_contains("items")) co_return bids_from_items(texts_of(*items));
    co_return std::vector<CompetingBid>{};
}

}  // namespace ostrelle::bid_worker
