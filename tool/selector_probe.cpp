// Looks the worker's selector lists up on the page now, without the waits.
#include "tool/selector_probe.hpp"

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "bid_worker/freelancer_browser/bid_reading.hpp"
#include "bid_worker/freelancer_browser/helpers.hpp"
#include "bid_worker/freelancer_browser/selector_lists.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"

namespace ostrelle::tool {

namespace {

namespace json = boost::json;
namespace lists = ostrelle::bid_worker;

// Limit given to text::cut for each element's HTML, which keeps the reports short.
constexpr std::size_t HTML_LIMIT = 200;
// This name and the next one link two steps: bids_list_selector_lists gives them to its lists, and
// probe_within_first_matches finds the reports by them.
constexpr const char* CARDS_LIST = "bid cards";
constexpr const char* SECTIONS_LIST = "page-text sections";

// A result that is not a string becomes empty text. The element is held by reference, so it must
// live until the task is finished.
task<std::string> outer_html(const browser::Element& element) {
    const auto html = co_await element.evaluate("el => el.outerHTML");
    co_return text::cut(html.is_string() ? std::string(html.as_string()) : std::string(), HTML_LIMIT);
}

// The first match of a selector (the first visible one, when asked); a selector the
// page refuses matches nothing, as a cascade treats it.
task<std::optional<Hit>> first_hit(browser::Page& page, std::size_t index, const std::string& selector,
                                   bool visible_only) {
    try {
        const auto elements = co_await page.query_selector_all(selector);
        for (const auto& element : elements) {
            const bool visible = co_await element.is_visible();
            // With three matches of which the first is hidden, a visible-only lookup reports the
            // second, yet the count stays 3, as it includes hidden elements.
            if (visible_only && !visible) continue;
            auto html = co_await outer_html(element);
            co_return Hit{index, selector, visible, elements.size(), std::move(html)};
        }
    } catch (...) {
        // A cancellation must reach the caller; other errors end here and lead to the empty result
        // below.
        bid_worker::rethrow_if_cancelled();
    }
    co_return std::nullopt;
}

// The index stays zero-based here, while to_text shows it plus one.
json::value hit_json(const Hit& hit) {
    return json::object{{"index", hit.index},  {"selector", hit.selector}, {"visible", hit.visible},
                        {"count", hit.count}, {"html", hit.html}};
}

// Turns an empty optional into JSON null, so the member is present either way.
template <class T>
json::value optional_json(const std::optional<T>& value) {
    return value ? json::value(*value) : json::value(nullptr);
}

}  // namespace

// Takes the selectors from the worker's own lists, so a change there shows up here too. The Lookup
// value sets how probe_lists treats a list: whether hidden elements count and whether it stops at
// the first selector that matches. The order within a list decides the winner.
std::vector<SelectorList> worker_selector_lists() {
    return {
        {"pop-ups", Lookup::each, lists::POPUP_SELECTORS},
        {"bid amount input", Lookup::cascade, lists::AMOUNT_INPUTS},
        {"bid period input", Lookup::cascade, lists::PERIOD_INPUTS},
        {"bid description input", Lookup::cascade, lists::DESCRIPTION_INPUTS},
        {"milestone input", Lookup::cascade, lists::MILESTONE_INPUTS},
        {"submit button", Lookup::cascade, lists::SUBMIT_BUTTONS},
        {"upgrade cards", Lookup::query_all, {lists::UPGRADE_CARDS}},
        {"upgrade label", Lookup::query, {lists::UPGRADE_LABEL}},
        {"payment confirmation (button, else link)", Lookup::query, {lists::CONFIRM_BUTTON, lists::CONFIRM_LINK}},
        {"success indicators", Lookup::wait, lists::SUCCESS_INDICATORS},
        {"edit indicators", Lookup::wait, lists::EDIT_INDICATORS},
        {"error elements", Lookup::query, lists::ERROR_ELEMENTS},
        {"chat button", Lookup::cascade, lists::CHAT_BUTTONS},
        {"message input", Lookup::cascade, lists::MESSAGE_INPUTS},
        {"send button", Lookup::cascade, lists::SEND_BUTTONS},
        {"bids tab", Lookup::cascade, lists::BIDS_TABS},
    };
}

// All three use query_all, so a hidden element can win as well. Two of the names are needed again
// by probe_within_first_matches.
std::vector<SelectorList> bids_list_selector_lists() {
    return {
        {CARDS_LIST, Lookup::query_all, lists::CARD_SELECTORS},
        {"page-text containers", Lookup::query_all, {lists::PAGE_TEXT_CONTAINERS}},
        {SECTIONS_LIST, Lookup::query_all, {lists::PAGE_TEXT_SECTIONS}},
    };
}

// Tries the selectors of each list in order and keeps the first that matches, or all that match
// for Lookup::each. If only the second of four selectors matches, the report has 4 entries and one
// hit with index 1.
task<std::vector<ListReport>> probe_lists(browser::Page& page, const std::vector<SelectorList>& selector_lists) {
    std::vector<ListReport> reports;
    for (const auto& list : selector_lists) {
        ListReport report{list.name, list.lookup, list.selectors.size(), {}};
        // The other kinds, query and query_all, accept a hidden first match and report it as such.
        const bool visible_only = list.lookup == Lookup::cascade || list.lookup == Lookup::wait || list.lookup == Lookup::each;
        for (std::size_t i = 0; i < list.selectors.size(); ++i) {
            auto hit = co_await first_hit(page, i, list.selectors[i], visible_only);
            if (!hit) continue;
            report.hits.push_back(std::move(*hit));
            if (list.lookup != Lookup::each) break;
        }
        // A list without hits is reported too, so that the output can show that nothing was found.
        reports.push_back(std::move(report));
    }
    co_return reports;
}

namespace {

// The first element that the winner of the named list matches; nothing when it found
// none.
task<std::optional<browser::Element>> first_of(browser::Page& page, const std::vector<ListReport>& reports,
                                               const char* name) {
    const auto list = std::find_if(reports.begin(), reports.end(), [&](const ListReport& r) { return r.name == name; });
    // The lists looked up here are not of the kind "each", so they have at most one hit, the
    // winner.
    if (list == reports.end() || list->hits.empty()) co_return std::nullopt;
    try {
        // The report holds only the selector, not the element, so the page is asked again. It may
        // have changed since, and the result can then be empty.
        co_return co_await page.query_selector(list->hits.front().selector);
    } catch (...) {
        bid_worker::rethrow_if_cancelled();
    }
    co_return std::nullopt;
}

// What one selector matches within an element.
task<ListReport> probe_within(const browser::Element& scope, std::string name, Lookup lookup, const std::string& selector) {
    // One selector is probed, hence 1 entry and index 0. The first match is reported whether
    // visible or not. scope and selector are references, which hold because the callers await the
    // task in the same expression that creates it.
    ListReport report{std::move(name), lookup, 1, {}};
    try {
        const auto matches = co_await scope.query_selector_all(selector);
        if (!matches.empty()) {
            const bool visible = co_await matches.front().is_visible();
            auto html = co_await outer_html(matches.front());
            report.hits.push_back(Hit{0, selector, visible, matches.size(), std::move(html)});
        }
    } catch (...) {
        bid_worker::rethrow_if_cancelled();
    }
    co_return report;
}

}  // namespace

// Expects the reports of probe_lists for bids_list_selector_lists. Looks for the bid fields inside
// the first card and for the items inside the first text section. If either is absent, its reports
// are left out instead of being listed as empty.
task<std::vector<ListReport>> probe_within_first_matches(browser::Page& page, const std::vector<ListReport>& reports) {
    std::vector<ListReport> found;
    if (const auto card = co_await first_of(page, reports, CARDS_LIST)) {
        for (const auto& field : lists::BID_FIELDS) {
            found.push_back(
                co_await probe_within(*card, fmt::format("bid card {}", field.name), Lookup::in_card, field.selectors));
        }
    }
    if (const auto section = co_await first_of(page, reports, SECTIONS_LIST)) {
        found.push_back(co_await probe_within(*section, "page-text items", Lookup::in_section, lists::PAGE_TEXT_ITEMS));
    }
    co_return found;
}

// Makes two separate attempts, one that waits and one that looks at once. Each has its own try
// block, so a wait that fails still lets the query run. The selector is taken by value, so the
// coroutine owns it across its suspensions.
task<SelectorReport> probe_selector(browser::Page& page, std::string selector, std::chrono::milliseconds wait) {
    SelectorReport report;
    report.selector = selector;
    try {
        auto element = co_await page.wait_for_selector(selector, wait);
        report.wait_html = co_await outer_html(element);
    } catch (...) {
        bid_worker::rethrow_if_cancelled();
        // The exception can only be fetched inside the handler, so its text is stored here.
        report.wait_error = log::error_message(std::current_exception());
    }
    try {
        const auto elements = co_await page.query_selector_all(selector);
        // Stored step by step: if a later call throws, the count, and perhaps the HTML, stay in
        // the report beside the error. visible stays empty when nothing matched or the query
        // failed.
        report.query_count = elements.size();
        if (!elements.empty()) {
            report.query_html = co_await outer_html(elements.front());
            report.visible = co_await elements.front().is_visible();
        }
    } catch (...) {
        bid_worker::rethrow_if_cancelled();
        report.query_error = log::error_message(std::current_exception());
    }
    co_return report;
}

// With no default case, a compiler can warn when a new Lookup value lacks its name. The empty text
// after the switch is for values outside the enumeration.
const char* lookup_name(Lookup lookup) {
    switch (lookup) {
        case Lookup::cascade: return "cascade";
        case Lookup::wait: return "wait";
        case Lookup::each: return "each";
        case Lookup::query: return "query";
        case Lookup::query_all: return "query_all";
        case Lookup::in_card: return "in_card";
        case Lookup::in_section: return "in_section";
    }
    return "";
}

json::value to_json(const std::vector<ListReport>& reports) {
    json::array out;
    for (const auto& report : reports) {
        json::array hits;
        for (const auto& hit : report.hits) hits.push_back(hit_json(hit));
        json::object list{{"name", report.name}, {"lookup", lookup_name(report.lookup)}, {"entries", report.entries}};
        // "each" lists give an array under "shown", possibly empty. The other kinds have at most
        // one hit and give it, or null, under "winner".
        if (report.lookup == Lookup::each) {
            list["shown"] = std::move(hits);
        } else {
            list["winner"] = hits.empty() ? json::value(nullptr) : hits.front();
        }
        out.push_back(std::move(list));
    }
    return out;
}

json::value to_json(const std::vector<SelectorReport>& reports) {
    json::array out;
    for (const auto& report : reports) {
        json::object wait{{"html", optional_json(report.wait_html)}};
        // The "error" members appear only after a failure. A query that ran but matched nothing
        // therefore has count 0, null HTML and no error.
        if (!report.wait_error.empty()) wait["error"] = report.wait_error;
        json::object query{{"count", report.query_count}, {"html", optional_json(report.query_html)}};
        if (!report.query_error.empty()) query["error"] = report.query_error;
        out.push_back(json::object{{"selector", report.selector},
                                   {"wait", std::move(wait)},
                                   {"query", std::move(query)},
                                   {"visible", optional_json(report.visible)}});
    }
    return out;
}

std::string to_text(const std::vector<ListReport>& reports) {
    std::string out;
    for (const auto& report : reports) {
        out += fmt::format("{} ({} of {}):", report.name, lookup_name(report.lookup), report.entries);
        if (report.hits.empty()) out += " NOTHING FOUND";
        out += "\n";
        for (const auto& hit : report.hits) {
            // Counts from one, so that index 1 in a list of four reads "#2" under a heading with
            // "of 4".
            out += fmt::format("  #{} {}  {}, {} match(es)\n    {}\n", hit.index + 1, hit.selector,
                               hit.visible ? "visible" : "hidden", hit.count, hit.html);
        }
    }
    return out;
}

std::string to_text(const std::vector<SelectorReport>& reports) {
    std::string out;
    for (const auto& report : reports) {
        out += report.selector + "\n";
        // The presence of the HTML decides, not its content: an empty string still counts as
        // found.
        out += report.wait_html ? fmt::format("  wait:    {}\n", *report.wait_html)
                                : fmt::format("  wait:    nothing ({})\n", report.wait_error);
        // After a failed query only the error is printed, even if a count was already stored.
        if (!report.query_error.empty()) {
            out += fmt::format("  query:   failed ({})\n", report.query_error);
        } else {
            out += fmt::format("  query:   {} match(es){}\n", report.query_count,
                               report.query_html ? ", first: " + *report.query_html : std::string());
        }
        // The line is left out when visibility is unknown, which differs from "no".
        if (report.visible) out += fmt::format("  visible: {}\n", *report.visible ? "yes" : "no");
    }
    return out;
}

}  // namespace ostrelle::tool
