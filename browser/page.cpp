// Page: the public face of one tab, over its browsing context and its realms.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "browser/browsing_context.hpp"
#include "browser/driver.hpp"
#include "browser/element_list.hpp"
#include "browser/realm.hpp"
#include "browser/remote_value.hpp"
#include "browser/screenshot.hpp"
#include "browser/session.hpp"

namespace ostrelle::browser {

namespace json = boost::json;

namespace {

// Wait between attempts of wait_for_selector once a document has been replaced, so that the loop
// does not spin.
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(50);

// Clamped at zero, so a deadline already passed never turns into a negative timeout. The cast
// drops fractions: 0.9 ms left counts as 0.
std::chrono::milliseconds remaining(steady_clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()));
}

// A null reference means nothing matched and becomes nullopt; otherwise the element is tied to the
// realm that found it.
std::optional<Element> element_in(const std::shared_ptr<Realm>& realm, const json::value& found) {
    auto reference = element_reference(found);
    if (reference.is_null()) return std::nullopt;
    return Element(realm, std::move(reference));
}

}  // namespace

Page::Page(std::shared_ptr<BrowsingContext> context) : context_(std::move(context)) {}

const std::string& Page::context_id() const { return context_->id(); }

// The figures belong to the session, not to this page.
DriverFigures Page::figures() const { return context_->session()->figures(); }

task<void> Page::go_to(std::string url, milliseconds timeout) { co_await context_->navigate(std::move(url), timeout); }

task<void> Page::wait_for_load_state(std::string state, milliseconds timeout) {
    co_await context_->wait_for_load_state(std::move(state), timeout);
}

task<std::string> Page::url() { co_return co_await context_->url(); }

std::optional<int> Page::document_status() const { return context_->document_status(); }

// Runs the engine's waitFor against one fixed deadline, however many documents come and go. Only a
// replaced document leads to another attempt; other errors reach the caller.
task<Element> Page::wait_for_selector(std::string selector, milliseconds timeout) {
    const auto& ours = context_->our_realm();
    const auto deadline = steady_clock::now() + timeout;
    const auto& timings = context_->session()->timings();
    // Both ways of running out of time use this message, which names the caller's whole timeout
    // and not the smaller share left for the last attempt.
    const auto timed_out = [&] {
        return TimeoutError(
            fmt::format("Timed out after {} ms waiting for a visible element matching {}", timeout.count(), selector));
    };
    for (;;) {
        const auto left = remaining(deadline);
        try {
            json::array arguments{local_string(selector), local_number(static_cast<double>(left.count()))};
            // The wait inside the page gets the time left and the call around it gets the margin
            // on top, so the page can still answer at its own limit. With a 30000 ms timeout and
            // 12000 ms spent, waitFor gets 18000 and the call 18000 plus the margin.
            auto found = co_await ours->call_engine("waitFor", std::move(arguments), left + timings.page_wait_margin);
            auto element = element_in(ours, found);
            if (!element) throw DriverError(fmt::format("Waiting for {} gave no element", selector));
            co_return std::move(*element);
        } catch (const TimeoutError&) {
            throw timed_out();
        } catch (const DocumentReplacedError&) {
            // The document was replaced under the wait: wait again in the new one.
            if (steady_clock::now() >= deadline) throw timed_out();
        }
        // Stands after the handlers because co_await is not allowed inside a catch block. Only the
        // replaced-document path gets here, as the others return or throw.
        co_await sleep_for(RETRY_PAUSE);
    }
}

// Asks once, without waiting or retrying: no match is nullopt, and errors of the call go to the
// caller.
task<std::optional<Element>> Page::query_selector(std::string selector) {
    const auto& ours = context_->our_realm();
    json::array arguments{local_null(), local_string(selector)};
    const auto found = co_await ours->call_engine("query", std::move(arguments));
    co_return element_in(ours, found);
}

task<std::vector<Element>> Page::query_selector_all(std::string selector) {
    const auto& ours = context_->our_realm();
    json::array arguments{local_null(), local_string(selector)};
    const auto found =
        co_await ours->call_engine("queryAll", std::move(arguments));
    co_return elements_from(ours, found);
}

task<boost::json::value> Page::evaluate(std::string script) {
    co_return co_await context_->our_realm()->evaluate(std::move(script));
}

task<boost::json::value> Page::evaluate_in_page_realm(std::string script) {
    co_return co_await context_->page_realm()->evaluate(std::move(script));
}

// The elements travel as one array of references in the order given, followed by the argument.
// With no elements the array is still sent, empty, so the argument keeps its position. The result
// is turned into plain JSON.
task<boost::json::value> Page::evaluate_with_engine(std::string function, const std::vector<Element>& elements,
                                                    boost::json::value argument) {
    json::array references;
    references.reserve(elements.size());
    for (const auto& element : elements) references.push_back(element.reference());
    json::array arguments{json::object{{"type", "array"}, {"value", std::move(references)}}, local_value(argument)};
    co_return to_plain(co_await context_->our_realm()->call_with_engine(function, std::move(arguments)));
}

// Unlike evaluate_with_engine, the result is not made plain, because element_in needs the element
// reference in it; a result without one gives nullopt.
task<std::optional<Element>> Page::find_with_engine(std::string function, boost::json::value argument) {
    const auto& ours = context_->our_realm();
    json::array arguments{local_value(argument)};
    const auto found =
        co_await ours->call_with_engine(function, std::move(arguments));
    co_return element_in(ours, found);
}

task<void> Page::screenshot(std::filesystem::path path) { co_await capture_full_page(*context_->our_realm(), path); }

}  // namespace ostrelle::browser
