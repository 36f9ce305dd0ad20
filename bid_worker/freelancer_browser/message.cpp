// The project page (goto_project) and the first message to the project's owner.
#include <stdexcept>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "bid_worker/freelancer_browser/helpers.hpp"
#include "bid_worker/freelancer_browser/freelancer_browser.hpp"
#include "bid_worker/freelancer_browser/selector_lists.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"

namespace ostrelle::bid_worker {

// Opens a project's page in the browser and, on request, sends its owner a message through the
// page's chat controls. The public calls own a result record that the step coroutines fill by
// reference; failure_of turns an exception from the steps into an error text in that record, while
// a cancellation goes on to the caller. Sending always opens the page first and gives up if that
// failed, so its steps start on the project page. The selector lists name the controls those steps
// look for.
const std::vector<std::string> CHAT_BUTTONS = {
    R"(button:has-text("Chat"))",    R"(a:has-text("Chat"))",  R"(button:has-text("Message"))",
    R"(a:has-text("Message"))",      R"(button:has-text("Contact"))", R"([data-action="chat"])",
    ".ChatButton",                   ".message-btn",
};

// Attribute values are matched with their case, hence both "message" and "Message". The bare
// textarea also matches whatever the other textarea entries match, so it belongs after them.
const std::vector<std::string> MESSAGE_INPUTS = {
    R"(textarea[placeholder*="message"])", R"(textarea[placeholder*="Message"])", R"(textarea[placeholder*="Type"])",
    R"(div[contenteditable="true"])",      ".chat-input textarea",                ".message-input textarea",
    "textarea",
};

const std::vector<std::string> SEND_BUTTONS = {
    R"(button:has-text("Send"))", R"(button[type="submit"])", ".send-button", ".chat-send",
    R"(button[aria-label="Send"])",
};

namespace {

// Limits the title in the log line only; the result keeps it whole.
constexpr std::size_t TITLE_LOG_LIMIT = 60;

// The owner id from the first page script that carries it, as its digits: a text
// rather than a number, so that no digit is lost to JavaScript's doubles.
const std::string OWNER_ID_SCRIPT = R"(() => {
    for (const script of document.querySelectorAll('script')) {
        const match = /"owner_id"\s*:\s*(\d+)/.exec(script.textContent || '');
        if (match) return match[1];
    }
    return null;
})";

// The inner text of the first element that matches, visible or not; null without one.
const std::string FIRST_HEADING_TEXT = R"((engine, elements, selector) => {
    const heading = engine.query(null, selector);
    return heading ? engine.innerText(heading) : null;
})";

}  // namespace

// Accepts an error page as opened, so an answer of HTTP 404 can still give success. Sending a
// message takes this route.
task<NavigationResult> FreelancerBrowser::goto_project(std::int64_t freelancer_project_id) {
    co_return co_await open_project(freelancer_project_id, ErrorPages::opened);
}

// Turns an answer of HTTP 400 or above into a failed result, so that a caller who reads the page's
// content does not take an error page for a project.
task<NavigationResult> FreelancerBrowser::goto_project_to_read(std::int64_t freelancer_project_id) {
    co_return co_await open_project(freelancer_project_id, ErrorPages::refused);
}

// The record lives in this coroutine's frame, so whatever the steps wrote before an exception,
// such as the title, is still returned. An expired session raises no exception: the steps return
// with the error set, and nothing is logged here.
task<NavigationResult> FreelancerBrowser::open_project(std::int64_t id, ErrorPages error_pages) {
    NavigationResult result;
    const auto failure = co_await failure_of(goto_project_steps(result, id, error_pages));
    if (failure) {
        result.success = false;
        result.error = log::error_message(failure);
        browser_logger().error("Failed to navigate to FL#{}: {}", id, result.error);
    }
    co_return result;
}

task<void> FreelancerBrowser::goto_project_steps(NavigationResult& result, std::int64_t id, ErrorPages error_pages) {
    co_await page().go_to(fmt::format("{}/projects/{}", settings_.FREELANCER_BASE, id), timings_.project_navigation);
    co_await page().wait_for_load_state("networkidle", timings_.project_idle);
    // The whole address is tested, lower-cased, so a redirect to "/Login?next=1" counts as an
    // expired session. The test comes before the status check, so a login page is reported as such
    // whatever its status.
    if (lower_contains(co_await page().url(), "login")) {
        result.error = "Session expired";
        co_return;
    }
    if (error_pages == ErrorPages::refused) {
        // Known by now: the idle wait outlasts the document's own request. Failed and
        // logged as any navigation that did not open the page.
        if (const auto status = page().document_status(); status && *status >= 400) {
            // 399 passes and 404 throws; a page without a known status passes too. failure_of
            // catches the exception and open_project puts its text in the result.
            throw std::runtime_error(fmt::format("The project page answered HTTP {}", *status));
        }
    }
    co_await sleep_for(timings_.after_open_pause);
    co_await dismiss_popups();
    // Kept in the record at once, so that a failure reading the address does not lose it.
    const std::vector<browser::Element> no_elements;
    const boost::json::string heading_selector("h1");
    const auto heading = co_await page().evaluate_with_engine(FIRST_HEADING_TEXT, no_elements, heading_selector);
    // Without an h1 the script gives null and the title stays as it was; that alone does not fail
    // the navigation.
    if (heading.is_string()) result.title = trim_white_space(heading.get_string());
    result.url = co_await page().url();
    result.success = true;
    browser_logger().info("Navigated to FL#{}: {}", id, text::cut(result.title, TITLE_LOG_LIMIT));
}

// The message is taken by value so that it lives in this frame: the steps hold a reference to it
// across their suspensions.
task<MessageResult> FreelancerBrowser::send_project_message(std::int64_t freelancer_project_id, std::string message) {
    MessageResult result;
    const auto navigation = co_await goto_project(freelancer_project_id);
    if (!navigation.success) {
        result.error = "Navigation failed: " + navigation.error;
        co_return result;
    }
    const auto failure = co_await failure_of(send_message_steps(result, freelancer_project_id, message));
    if (failure) {
        result.success = false;
        result.error = log::error_message(failure);
        browser_logger().error("FL#{}: failed to send message: {}", freelancer_project_id, result.error);
        // A failure of this screenshot leaves the operation: the page is likely gone.
        co_await _screenshot(fmt::format("msg_error_{}", freelancer_project_id));
    }
    co_return result;
}

// Ends in one of two ways short of success: a control that is not found sets the error, takes its
// own screenshot and returns normally, while an exception goes to send_project_message, which logs
// it and takes the error screenshot.
task<void> FreelancerBrowser::send_message_steps(MessageResult& result, std::int64_t id, const std::string& message) {
    co_await _screenshot(fmt::format("msg_before_{}", id));

    // The owner id is an extra: if reading it fails, owner_id stays empty and the message is still
    // sent. Only a cancellation leaves this handler.
    try {
        const auto digits = co_await page().evaluate(OWNER_ID_SCRIPT);
        // The script gives digits as text, so "12345" becomes 12345, while "0" or a number too
        // large for 64 bits leaves owner_id empty.
        if (digits.is_string()) result.owner_id = parse_positive_id(digits.get_string());
    } catch (...) {
        rethrow_if_cancelled();
    }
    if (result.owner_id) browser_logger().info("FL#{}: extracted owner_id={}", id, *result.owner_id);

    auto chat = co_await first_visible(CHAT_BUTTONS);
    if (!chat) {
        result.error = "Chat/Message button not found on project page";
        co_await _screenshot(fmt::format("msg_no_chat_{}", id));
        co_return;
    }
    browser_logger().info("Found chat button: {}", chat->selector);
    co_await chat->element.click();
    // Gives the chat time to appear, since the input is searched for right after this.
    co_await sleep_for(timings_.chat_open_pause);
    co_await _screenshot(fmt::format("msg_chat_open_{}", id));

    auto input = co_await first_visible(MESSAGE_INPUTS);
    if (!input) {
        result.error = "Message input not found";
        co_await _screenshot(fmt::format("msg_no_input_{}", id));
        co_return;
    }
    browser_logger().info("Found message input: {}", input->selector);
    co_await input->element.click();
    co_await input->element.fill(message);
    co_await sleep_for(timings_.message_fill_pause);

    // Searched only after the text is filled in and the pause is over. With no visible send
    // button, Enter in the input takes its place.
    if (auto send = co_await first_visible(SEND_BUTTONS)) {
        co_await send->element.click();
    } else {
        co_await input->element.press("Enter");
    }
    co_await sleep_for(timings_.message_sent_pause);
    co_await _screenshot(fmt::format("msg_sent_{}", id));
    // Set last, so success means that each step before it, the final screenshot included, ran
    // without an exception.
    result.success = true;
    browser_logger().info("FL#{}: message sent via {}", id, DRIVER_NAME);
}

}  // namespace ostrelle::bid_worker
