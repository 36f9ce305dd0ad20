// Bid placement: open the project page, fill the bid form, pick the SPONSORED
// upgrade, submit, confirm the payment page and judge the outcome from the page.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "bid_worker/freelancer_browser/helpers.hpp"
#include "bid_worker/freelancer_browser/freelancer_browser.hpp"
#include "bid_worker/freelancer_browser/selector_lists.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"

namespace ostrelle::bid_worker {

// Carries one bid through the marketplace's web form and reports the outcome in a BidResult.
// place_bid owns that result and lends it to place_bid_steps, which opens the page, fills the
// form, submits and judges what the page then shows. Expected dead ends, such as a login page or a
// missing form, are written to the result and end the steps normally, while a failure that escapes
// them is turned into an error text by place_bid. The upgrade and payment helpers log ordinary
// failures and let the bid go on. The selector lists decide which page elements each step works
// with.
const std::vector<std::string> AMOUNT_INPUTS = {
    R"(input[name="bidAmount"])",
    R"(input[id*="bidAmount"])",
    R"(input[data-bid-amount])",
    R"(input[placeholder*="amount" i])",
    R"(input[placeholder*="bid" i])",
    R"(#bidAmount)",
    R"(input[type="number"][name*="amount" i])",
    R"(fl-bid-amount input)",
    R"([data-testid="bid-amount"] input)",
};

const std::vector<std::string> PERIOD_INPUTS = {
    R"(input[name="bidPeriod"])",
    R"(input[name="period"])",
    R"(input[id*="period" i])",
    R"(input[placeholder*="days" i])",
    R"(input[placeholder*="period" i])",
    R"(#bidPeriod)",
    R"(fl-bid-period input)",
    R"([data-testid="bid-period"] input)",
};

// The bare textarea entry matches whatever the narrower ones match, so it serves as the catch-all
// at the end of the list.
const std::vector<std::string> DESCRIPTION_INPUTS = {
    R"(textarea[name="bidDescription"])",
    R"(textarea[name="description"])",
    R"(textarea[id*="description" i])",
    R"(textarea[placeholder*="describe" i])",
    R"(textarea[placeholder*="proposal" i])",
    R"(#bidDescription)",
    R"(fl-bid-description textarea)",
    R"([data-testid="bid-description"] textarea)",
    R"(.bid-form textarea)",
    R"(textarea)",
};

const std::vector<std::string> MILESTONE_INPUTS = {
    R"(input[name*="milestone" i])",
    R"(input[id*="milestone" i])",
    R"(input[placeholder*="milestone" i])",
    R"(textarea[name*="milestone" i])",
    R"(textarea[placeholder*="milestone" i])",
    R"([data-testid="milestone"] input)",
    R"([data-testid="milestone"] textarea)",
};

// has-text and the text= form used further down are Playwright's selector extensions, not CSS, so
// these strings cannot be given to the page's own querySelector.
const std::vector<std::string> SUBMIT_BUTTONS = {
    R"(button[type="submit"])",
    R"(button:has-text("Place Bid"))",
    R"(button:has-text("Submit"))",
    R"(button:has-text("Bid"))",
    R"(input[type="submit"][value*="Bid" i])",
    R"([data-testid="submit-bid"])",
    R"(.bid-form button[type="submit"])",
    R"(button.btn-primary:has-text("Bid"))",
};

// any_appears waits for these in turn, so each entry added lengthens the time a bid without a
// success message takes to judge.
const std::vector<std::string> SUCCESS_INDICATORS = {
    R"(text="Bid placed")", R"(text="Your bid has been placed")", R"(text="Congratulations")",
    R"(text="Successfully")", R"(.bid-success)", R"([data-testid="bid-success"])",
};

const std::vector<std::string> EDIT_INDICATORS = {
    R"(text="Edit Bid")",
    R"(text="Retract Bid")",
    R"(button:has-text("Edit"))",
    R"(button:has-text("Retract"))",
};

const std::vector<std::string> ERROR_ELEMENTS = {
    ".error-message", ".alert-danger", ".bid-error", R"([role="alert"])", ".toast-error", ".notification-error",
};

const std::string UPGRADE_CARDS = "div.BitsListItemHeader";
// Unquoted, so Playwright ignores case and accepts part of a text; the quoted entries in the lists
// above must match exactly.
const std::string UPGRADE_LABEL = "text=SPONSORED";
const std::string CONFIRM_BUTTON = R"(button:has-text("Confirm and pay"))";
const std::string CONFIRM_LINK = R"(a:has-text("Confirm and pay"))";

namespace {

constexpr std::size_t PROPOSAL_TEXT_LIMIT = 5000;

// The nearest list item around the label (the label itself first), else the nearest
// header, else the label's parent: the part of the card that takes the click.
const std::string UPGRADE_CLICK_TARGET =
    "el => el.closest('[class*=ListItem]') || el.closest('[class*=Header]') || el.parentElement";
const std::string SCROLL_TO_BOTTOM = "window.scrollTo(0, document.body.scrollHeight)";

// The first upgrade card whose inner text, upper-cased (ASCII letters only), holds
// SPONSORED: the cards and their texts read in one page call.
const std::string FIRST_SPONSORED_CARD = R"((engine, selector) => engine.queryAll(null, selector).find(
    (card) => engine.innerText(card).replace(/[a-z]+/g, (letters) => letters.toUpperCase()).includes('SPONSORED')) || null)";

// The payment confirmation control, the button before the link, when it is visible;
// a hidden button ends the search (the link is then not looked for).
const std::string VISIBLE_CONFIRM_CONTROL = R"((engine, selectors) => {
    const control = engine.query(null, selectors.button) || engine.query(null, selectors.link);
    return control && engine.isVisible(control) ? control : null;
})";

}  // namespace

// Used both to fill the form and, in _check_bid_success, to tell that the form is gone. A change
// to AMOUNT_INPUTS therefore also changes when a bid counts as placed.
task<std::optional<browser::Element>> FreelancerBrowser::_find_amount_input() { return _try_selectors(AMOUNT_INPUTS); }
task<std::optional<browser::Element>> FreelancerBrowser::_find_period_input() { return _try_selectors(PERIOD_INPUTS); }
task<std::optional<browser::Element>> FreelancerBrowser::_find_description_input() {
    return _try_selectors(DESCRIPTION_INPUTS);
}
task<std::optional<browser::Element>> FreelancerBrowser::_find_milestone_input() {
    return _try_selectors(MILESTONE_INPUTS);
}
task<std::optional<browser::Element>> FreelancerBrowser::_find_submit_button() { return _try_selectors(SUBMIT_BUTTONS); }

task<BidResult> FreelancerBrowser::place_bid(std::int64_t freelancer_project_id, double amount, std::int64_t period,
                                             std::string description, std::string milestone_description,
                                             bool sponsored) {
    // Passed to the steps by reference, so what they wrote before a failure is still here; the
    // failure branch replaces only error and screenshot.
    BidResult result;
    // The failure arrives as a value because C++ forbids co_await inside a catch handler, and the
    // branch below has to await a screenshot.
    const auto failure = co_await failure_of(
        place_bid_steps(result, freelancer_project_id, amount, period, description, milestone_description, sponsored));
    if (failure) {
        result.error = log::error_message(failure);
        // A failure of this last screenshot leaves place_bid: there is nothing left to report it with.
        result.screenshot = co_await _screenshot(fmt::format("bid_{}_exception", freelancer_project_id));
        browser_logger().error("Exception placing bid on FL#{}: {}", freelancer_project_id, result.error);
    }
    co_return result;
}

task<void> FreelancerBrowser::place_bid_steps(BidResult& result, std::int64_t id, double amount, std::int64_t period,
                                              const std::string& description,
                                              const std::string& milestone_description, bool sponsored) {
    const auto url = fmt::format("{}/projects/{}", settings_.FREELANCER_BASE, id);
    browser_logger().info("Opening {}", url);
    co_await page().go_to(url, timings_.project_navigation);
    co_await page().wait_for_load_state("networkidle", timings_.project_idle);
    // Read after loading so that a redirect to the login page shows in the address. Testing it
    // before the form lookup reports an expired session as such, not as a missing amount input.
    if (lower_contains(co_await page().url(), "login")) {
        result.error = "Session expired";
        result.screenshot = co_await _screenshot(fmt::format("bid_{}_login", id));
        co_return;
    }
    co_await sleep_for(timings_.after_open_pause);

    auto amount_input = co_await _find_amount_input();
    // The amount input and the submit button are the two controls a bid cannot do without; the
    // period, description and milestone inputs are skipped when absent.
    if (!amount_input) {
        result.error = "Could not find bid amount input";
        result.screenshot = co_await _screenshot(fmt::format("bid_{}_no_form", id));
        co_return;
    }
    co_await amount_input->click(3);
    co_await amount_input->fill(whole_number_text(amount));
    browser_logger().info("Set amount: {}", amount);

    if (auto period_input = co_await _find_period_input()) {
        co_await period_input->click(3);
        co_await period_input->fill(std::to_string(period));
        browser_logger().info("Set period: {}", period);
    }
    if (auto description_input = co_await _find_description_input()) {
        co_await description_input->click();
        // Text beyond PROPOSAL_TEXT_LIMIT loses its end here; the milestone description below is
        // filled in uncut.
        co_await description_input->fill(text::cut(description, PROPOSAL_TEXT_LIMIT));
        browser_logger().info("Set description");
    }
    if (auto milestone_input = co_await _find_milestone_input()) {
        co_await milestone_input->click(3);
        co_await milestone_input->fill(milestone_description);
        browser_logger().info("Set milestone description");
    }
    // Has to come before the submit click. It returns nothing, so a bid whose upgrade could not be
    // selected is still submitted and only the log tells.
    if (sponsored) co_await _check_sponsored();

    co_await sleep_for(timings_.before_prefill_shot_pause);
    // Records the filled form before submission. The return value is dropped, since
    // result.screenshot is kept for the outcome.
    co_await _screenshot(fmt::format("bid_{}_prefill", id));

    auto submit = co_await _find_submit_button();
    if (!submit) {
        result.error = "Could not find submit button";
        result.screenshot = co_await _screenshot(fmt::format("bid_{}_no_submit", id));
        co_return;
    }
    co_await submit->click();
    browser_logger().info("Clicked submit");
    // Gives the click time to start its requests; an idle state reached before the click could
    // otherwise satisfy the wait at once.
    co_await sleep_for(timings_.after_submit_pause);
    co_await page().wait_for_load_state("networkidle", timings_.after_submit_idle);

    // Runs for bids without the upgrade too and does nothing when no confirmation control is
    // visible. It precedes the success check because that check does not count a payment address
    // as a placed bid.
    co_await _confirm_payment();

    if (co_await _check_bid_success()) {
        result.success = true;
        result.screenshot = co_await _screenshot(fmt::format("bid_{}_success", id));
        browser_logger().info("Bid placed successfully on FL#{}", id);
        co_return;
    }
    // An empty text means that no error element was found or that the one found was blank; both
    // get the general message.
    const auto page_error = co_await _get_error_text();
    result.error = page_error.empty() ? "Unknown error after submit" : page_error;
    result.screenshot = co_await _screenshot(fmt::format("bid_{}_error", id));
    browser_logger().error("Bid failed on FL#{}: {}", id, result.error);
}

// Tries the upgrade cards first and the SPONSORED label second, and returns after the first click.
// Reaching the end means neither way completed, which is logged but not passed to the caller.
task<void> FreelancerBrowser::_check_sponsored() {
    std::exception_ptr failure;
    try {
        co_await page().evaluate(SCROLL_TO_BOTTOM);
        co_await sleep_for(timings_.sponsored_scroll_pause);

        const boost::json::string cards(UPGRADE_CARDS);
        if (auto card = co_await page().find_with_engine(FIRST_SPONSORED_CARD, cards)) {
            co_await card->scroll_into_view_if_needed();
            co_await sleep_for(timings_.sponsored_click_pause);
            co_await card->click();
            browser_logger().info("Clicked SPONSORED upgrade card");
            co_return;
        }

        if (auto label = co_await page().query_selector(UPGRADE_LABEL)) {
            const auto handle = co_await label->evaluate_handle(UPGRADE_CLICK_TARGET);
            auto target = handle.as_element();
            // Thrown to reach the handler below, so a label without a usable target ends as a
            // warning.
            if (!target) throw browser::DriverError("The SPONSORED label has no clickable element around it");
            co_await target->scroll_into_view_if_needed();
            co_await sleep_for(timings_.sponsored_click_pause);
            co_await target->click();
            browser_logger().info("Clicked SPONSORED via text fallback");
            co_return;
        }
    } catch (...) {
        // The catch-all would also swallow a cancellation, so this must stay first in the handler
        // for the task to remain stoppable.
        rethrow_if_cancelled();
        failure = std::current_exception();
    }
    // A failure logs both warnings; a page that simply has no such card or label logs only the
    // second.
    if (failure) browser_logger().warning("Error finding sponsored card: {}", log::error_message(failure));
    browser_logger().warning("Could not find sponsored card");
}

task<void> FreelancerBrowser::_confirm_payment() {
    std::exception_ptr failure;
    try {
        // The keys are the names the script reads as selectors.button and selectors.link, so both
        // sides must change together.
        const boost::json::object selectors{{"button", CONFIRM_BUTTON}, {"link", CONFIRM_LINK}};
        if (auto control = co_await page().find_with_engine(VISIBLE_CONFIRM_CONTROL, selectors)) {
            co_await control->click();
            browser_logger().info("Clicked 'Confirm and pay' for sponsored upgrade");
            co_await sleep_for(timings_.payment_pause);
            co_await page().wait_for_load_state("networkidle", timings_.payment_idle);
        }
    } catch (...) {
        rethrow_if_cancelled();
        failure = std::current_exception();
    }
    if (failure) browser_logger().warning("Payment confirmation: {}", log::error_message(failure));
}

// Waits for one selector after another, not for all at once. With the six SUCCESS_INDICATORS and
// none on the page, up to six full waits pass before it gives false.
task<bool> FreelancerBrowser::any_appears(const std::vector<std::string>& selectors, std::chrono::milliseconds wait) {
    for (const auto& selector : selectors) {
        try {
            co_await page().wait_for_selector(selector, wait);
            co_return true;
        } catch (...) {
            // A timeout only means that this selector did not appear, so the loop moves on to the
            // next.
            rethrow_if_cancelled();
        }
    }
    co_return false;
}

// Applies three tests in order: a success message, a project page without its amount input, and
// controls for editing or retracting a bid. The first that holds decides.
task<bool> FreelancerBrowser::_check_bid_success() {
    if (co_await any_appears(SUCCESS_INDICATORS, timings_.success_indicator_wait)) co_return true;

    bool form_gone = false;
    try {
        const auto url = co_await page().url();
        const auto on_project_page = lower_contains(url, marketplace_domain(settings_.FREELANCER_BASE) + "/projects/");
        // Login and payment pages have no amount input either; without these exclusions they would
        // pass for a placed bid.
        if (on_project_page && !lower_contains(url, "login") && !lower_contains(url, "payment")) {
            form_gone = !(co_await _find_amount_input());
        }
    } catch (...) {
        // form_gone stays false after a failure here, so an unreadable page is not taken as
        // success and the last test still runs.
        rethrow_if_cancelled();
    }
    if (form_gone) {
        browser_logger().info("No bid form found \u2014 bid appears placed");
        co_return true;
    }

    co_return co_await any_appears(EDIT_INDICATORS, timings_.edit_indicator_wait);
}

// The first selector in list order that finds an element decides, even when its text is empty; a
// lookup that fails moves on to the next selector.
task<std::string> FreelancerBrowser::_get_error_text() {
    for (const auto& selector : ERROR_ELEMENTS) {
        try {
            if (auto element = co_await page().query_selector(selector)) {
                co_return trim_white_space(co_await element->text_content());
            }
        } catch (...) {
            rethrow_if_cancelled();
        }
    }
    co_return std::string();
}

}  // namespace ostrelle::bid_worker
