#pragma once
// The selectors the page operations look for, defined beside the operations that use
// them (freelancer_browser.cpp, bid.cpp, message.cpp,
// competing_bids.cpp) and declared here so that the
// operators' probe shows the very lists the worker runs.
#include <string>
#include <vector>

namespace ostrelle::bid_worker {

// dismiss_popups: every entry, a 1 s wait each.
extern const std::vector<std::string> POPUP_SELECTORS;

// place_bid: the five form finders (cascades), the success and edit indicators
// (selector waits), the error elements (immediate queries).
extern const std::vector<std::string> AMOUNT_INPUTS;
extern const std::vector<std::string> PERIOD_INPUTS;
extern const std::vector<std::string> DESCRIPTION_INPUTS;
extern const std::vector<std::string> MILESTONE_INPUTS;
extern const std::vector<std::string> SUBMIT_BUTTONS;
extern const std::vector<std::string> SUCCESS_INDICATORS;
extern const std::vector<std::string> EDIT_INDICATORS;
extern const std::vector<std::string> ERROR_ELEMENTS;
// The upgrade: cards (query, all), the label (query), and the payment confirmation
// (query: the button, else the link).
extern const std::string UPGRADE_CARDS;
extern const std::string UPGRADE_LABEL;
extern const std::string CONFIRM_BUTTON;
extern const std::string CONFIRM_LINK;

// send_project_message: cascades.
extern const std::vector<std::string> CHAT_BUTTONS;
extern const std::vector<std::string> MESSAGE_INPUTS;
extern const std::vector<std::string> SEND_BUTTONS;

// scrape_competing_bids: the bids tab (cascade), then the cards (immediate "all" query:
// the first entry that matches anything wins, hidden cards included). The field rows
// read within each card are BID_FIELDS (bid_reading.hpp).
extern const std::vector<std::string> BIDS_TABS;
extern const std::vector<std::string> CARD_SELECTORS;
// Without cards, the page-text path: every container (CSS, all of the document), else
// the items within every section.
extern const std::string PAGE_TEXT_CONTAINERS;
extern const std::string PAGE_TEXT_SECTIONS;
extern const std::string PAGE_TEXT_ITEMS;

}  // namespace ostrelle::bid_worker
