#pragma once
// What the worker's selector lists find on a page, looked up the way the worker looks
// each list up, but at once: on a page that has settled, the entry that holds a
// visible element now is the one a selector wait would give.
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "browser/driver.hpp"
#include "runtime/async.hpp"

namespace ostrelle::tool {

// cascade: the first entry with a visible element wins (finders, chat, input, send).
// wait: the same test, for the selector waits without a cascade (success, edit).
// each: every entry is tried, each one that shows is clicked (pop-ups).
// query: the first entry that matches, visible or not (error elements, label, payment).
// query_all: the first entry that matches, with all its matches (upgrade cards, bid
// cards, the page-text containers and sections).
// in_card: the first match within the first bid card (the card's field rows).
// in_section: the matches within the first page-text section (its items).
enum class Lookup { cascade, wait, each, query, query_all, in_card, in_section };

struct SelectorList {
    std::string name;
    Lookup lookup;
    std::vector<std::string> selectors;
};

// The selector lists of the worker on a page as it opens, in the order of its
// operations, the bids tab last.
std::vector<SelectorList> worker_selector_lists();
// Those of the bids list once the tab is open: the bid cards, and the page-text
// containers and sections that the scrape reads without cards.
std::vector<SelectorList> bids_list_selector_lists();

struct Hit {
    std::size_t index = 0;  // of the entry in its list, from 0
    std::string selector;
    bool visible = false;
    std::size_t count = 0;  // elements the entry matches
    std::string html;       // outer HTML of the element found, cut to 200 characters
};

struct ListReport {
    std::string name;
    Lookup lookup;
    std::size_t entries = 0;
    std::vector<Hit> hits;  // the winner, or every entry that shows for "each"; empty when nothing
};

task<std::vector<ListReport>> probe_lists(browser::Page& page, const std::vector<SelectorList>& lists);

// The field rows of a bid card, looked up within the first card that the winner of the
// "bid cards" list finds, and the items within the first page-text section; nothing
// for a list that found nothing.
task<std::vector<ListReport>> probe_within_first_matches(browser::Page& page, const std::vector<ListReport>& lists);

// The three lookup kinds for one selector given on the command line.
struct SelectorReport {
    std::string selector;
    std::optional<std::string> wait_html;  // the element the selector wait gave
    std::string wait_error;                // why it gave none
    std::size_t query_count = 0;
    std::optional<std::string> query_html;  // the first match of the immediate query
    std::optional<bool> visible;            // the visibility test of that match
    std::string query_error;
};

task<SelectorReport> probe_selector(browser::Page& page, std::string selector, std::chrono::milliseconds wait);

const char* lookup_name(Lookup lookup);
boost::json::value to_json(const std::vector<ListReport>& lists);
boost::json::value to_json(const std::vector<SelectorReport>& selectors);
std::string to_text(const std::vector<ListReport>& lists);
std::string to_text(const std::vector<SelectorReport>& selectors);

}  // namespace ostrelle::tool
