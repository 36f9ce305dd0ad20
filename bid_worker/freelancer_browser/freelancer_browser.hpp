#pragma once
// FreelancerBrowser: one persistent Firefox session and the page-level operations on
// the marketplace web site (login test, pop-ups, bid placement, owner messaging).
// Page operations report a result record instead of failing; only start, stop and
// a screenshot taken while handling a failure let an error through.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bid_worker/freelancer_browser/competing_bid.hpp"
#include "bid_worker/freelancer_browser/timings.hpp"
#include "bid_worker/config.hpp"
#include "browser/driver.hpp"
#include "runtime/async.hpp"

namespace ostrelle::bid_worker {

// Our browser-automation driver's name, as the "message sent via" line gives it.
inline constexpr std::string_view DRIVER_NAME = "ostrelle-bidi";

inline constexpr std::string_view DEFAULT_MILESTONE_DESCRIPTION =
    "Commitment to quality delivery \u2014 working first version with all core features implemented and tested.";

// Where the browser keeps its files and which site it drives.
struct BrowserSettings {
    std::filesystem::path SCREENSHOT_DIR;
    std::filesystem::path BROWSER_DATA_DIR;
    std::string FREELANCER_BASE;  // marketplace web origin, no trailing slash
    bool HEADLESS = false;
};

BrowserSettings browser_settings(const WorkerConfig& config);

// Start-up set-up of the component: creates SCREENSHOT_DIR, then BROWSER_DATA_DIR
// (mode 0700 when created: it holds the marketplace login), with missing parents.
// Existing directories are fine; a failure to create one throws
// std::filesystem::filesystem_error.
void create_browser_directories(const BrowserSettings& settings);

struct BidResult {
    bool success = false;
    std::string error;
    // Path of the outcome's screenshot; nullopt only when no browser was started.
    std::optional<std::string> screenshot = std::string();
};

struct NavigationResult {
    bool success = false;
    std::string url;
    std::string title;
    std::string error;
};

struct MessageResult {
    bool success = false;
    std::optional<std::int64_t> owner_id;
    std::string error;
};

struct CompetingBidsScrape {
    std::vector<CompetingBid> bids;
    std::string error;
};

class FreelancerBrowser {
public:
    explicit FreelancerBrowser(BrowserSettings settings, BrowserTimings timings = {});
    FreelancerBrowser(const FreelancerBrowser&) = delete;
    FreelancerBrowser& operator=(const FreelancerBrowser&) = delete;
    ~FreelancerBrowser();

    // Launches Firefox on BROWSER_DATA_DIR (1280x900, headless when asked), takes the
    // first open page or opens one, and accepts every dialog. Failures reach the caller.
    task<void> start();
    // Closes what start opened. Failures reach the caller.
    task<void> stop();

    // True when the marketplace session is valid; every failure gives false.
    task<bool> check_login();
    // Clicks every listed pop-up that shows; never fails.
    task<void> dismiss_popups();

    task<BidResult> place_bid(std::int64_t freelancer_project_id, double amount, std::int64_t period,
                              std::string description,
                              std::string milestone_description = std::string(DEFAULT_MILESTONE_DESCRIPTION),
                              bool sponsored = true);

    task<NavigationResult> goto_project(std::int64_t freelancer_project_id);
    // goto_project for the operations that read the page (the scrape, the analysis): a
    // project page whose document answered HTTP 400 or more fails it too ("The project
    // page answered HTTP 500"), since the site's error page has no bids to read. Bids
    // and messages keep goto_project, which opens such a page like any other: they fail
    // at their first missing element, with its fixed text.
    task<NavigationResult> goto_project_to_read(std::int64_t freelancer_project_id);
    // Fails only when the "msg_error_{id}" screenshot of its failure handling fails.
    task<MessageResult> send_project_message(std::int64_t freelancer_project_id, std::string message);

    // The bids other freelancers placed on the project, from its bids tab (bid cards,
    // else the page's text), in page order; never fails: a failure gives what was
    // collected before it. Opens the project only when the page is not on it already.
    task<std::vector<CompetingBid>> scrape_competing_bids(std::int64_t freelancer_project_id);
    // The same, with the failure that ended it: its logged text ("Cannot navigate to
    // project: ...", "Error scraping bids for FL#...: ..."), empty when none did.
    task<CompetingBidsScrape> collect_competing_bids(std::int64_t freelancer_project_id);
    // The bids list as the scrape reads it: clicks the bids tab when one shows (then
    // waits for the page to settle) and scrolls the list into loading. Failures reach
    // the caller.
    task<void> open_bids_list();

    // The one page every operation acts on; DriverError "The browser is not started"
    // before start. The worker's login gate navigates it and reads its URL.
    browser::Page& page() const;
    // How Firefox ended when it ended without stop(); nullopt while it runs, before
    // start and after stop.
    std::optional<std::string> browser_exit() const;

private:
    friend struct FreelancerBrowserProbe;  // tests reach the building blocks below

    struct Found {
        browser::Element element;
        std::string selector;
    };

    // Full-page PNG named "<UTC %Y%m%d_%H%M%S>_<name>.png" in SCREENSHOT_DIR; nullopt
    // when there is no page. Failures reach the caller.
    task<std::optional<std::string>> _screenshot(std::string name);
    // Selector cascade: the first entry whose wait gives a visible element; never fails.
    task<std::optional<browser::Element>> _try_selectors(const std::vector<std::string>& selectors);
    task<std::optional<Found>> first_visible(const std::vector<std::string>& selectors);

    task<std::optional<browser::Element>> _find_amount_input();
    task<std::optional<browser::Element>> _find_period_input();
    task<std::optional<browser::Element>> _find_description_input();
    task<std::optional<browser::Element>> _find_milestone_input();
    task<std::optional<browser::Element>> _find_submit_button();
    task<void> _check_sponsored();
    task<void> _confirm_payment();
    task<bool> _check_bid_success();
    task<std::string> _get_error_text();
    task<bool> any_appears(const std::vector<std::string>& selectors, std::chrono::milliseconds wait);

    // Every element of the first card selector that matches, hidden ones included.
    task<std::vector<browser::Element>> _find_bid_cards();
    // One card alone, in a page call of its own: its record; nullopt (with a WARNING when
    // it failed) when it is left out. The fallback of extract_cards_together.
    task<std::optional<CompetingBid>> _extract_bid_info(const browser::Element& card);
    // Every card in one page call, as _extract_bid_info reads them one by one; falls back
    // to that card by card only when cards are gone from the document.
    task<std::vector<CompetingBid>> extract_cards_together(const std::vector<browser::Element>& cards);
    task<std::vector<CompetingBid>> _extract_bids_from_page();

    task<void> place_bid_steps(BidResult& result, std::int64_t id, double amount, std::int64_t period,
                               const std::string& description, const std::string& milestone_description,
                               bool sponsored);
    // Whether a project page that answered HTTP 400 or more counts as opened.
    enum class ErrorPages { opened, refused };
    task<NavigationResult> open_project(std::int64_t id, ErrorPages error_pages);
    task<void> goto_project_steps(NavigationResult& result, std::int64_t id, ErrorPages error_pages);
    task<void> scrape_steps(CompetingBidsScrape& scrape, std::int64_t id);
    task<void> send_message_steps(MessageResult& result, std::int64_t id, const std::string& message);

    BrowserSettings settings_;
    BrowserTimings timings_;
    std::unique_ptr<browser::Driver> driver_;
    std::unique_ptr<browser::Browser> context_;
    std::shared_ptr<browser::Page> page_;
};

}  // namespace ostrelle::bid_worker
