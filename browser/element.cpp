// Element handles: clicks, fills, texts, visibility and scoped lookups through the in-page engine.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "browser/driver.hpp"
#include "browser/element_list.hpp"
#include "browser/keys.hpp"
#include "browser/realm.hpp"
#include "browser/remote_value.hpp"
#include "browser/session.hpp"

namespace ostrelle::browser {

namespace json = boost::json;

namespace {

// Gives empty text for a result that is not a string, so a null from the page reads as "" instead
// of failing.
std::string text_of(const json::value& remote_value) {
    const auto plain = to_plain(remote_value);
    return plain.is_string() ? std::string(plain.as_string()) : std::string();
}

// Reads a number whichever way JSON holds it: 12 is stored as an integer, 12.5 as a double, and
// asking for the wrong kind would fail. The key must be present, since at() throws otherwise.
double number_field(const json::value& plain, std::string_view key) {
    const auto& value = plain.as_object().at(key);
    return value.is_double() ? value.as_double() : static_cast<double>(value.to_number<std::int64_t>());
}

}  // namespace

Element::Element(std::shared_ptr<Realm> realm, json::value reference)
    : realm_(std::move(realm)), reference_(std::move(reference)) {}

namespace {

// (Arguments of the realm's calls are built before the co_await: GCC 12 miscompiles
// initializer lists that live across a suspension.)
task<json::value> function_on(Realm& realm, std::string function, const json::value& reference) {
    json::array arguments{reference};
    co_return co_await realm.call_function(std::move(function), std::move(arguments));
}

// Sends one input source, mouse or keyboard, with its whole chain of actions as a single command
// to the realm's context, so the steps of a click or key press are not split over several round
// trips.
task<void> perform(Realm& realm, json::object source) {
    json::object params{{"context", realm.context()}, {"actions", json::array{std::move(source)}}};
    co_await realm.session().command("input.performActions", std::move(params), realm.session().timings().action_timeout);
}

}  // namespace

task<bool> Element::is_visible() const {
    json::array arguments{reference_};
    const auto plain = to_plain(co_await realm_->call_engine("isVisible", std::move(arguments)));
    // Only a boolean true counts as visible; a result of another type reads as false.
    co_return plain.is_bool() && plain.as_bool();
}

task<void> Element::click(int click_count) const {
    const auto& timings = realm_->session().timings();
    // The page gets action_timeout as its own limit for the wait. The call around it is allowed
    // page_wait_margin more, so that the page's answer, including its own time-out, can arrive
    // before this side gives up.
    json::array arguments{reference_, local_number(static_cast<double>(timings.action_timeout.count()))};
    const auto point = to_plain(
        co_await realm_->call_engine("prepareClick", std::move(arguments), timings.action_timeout + timings.page_wait_margin));
    // The cast drops the fraction: a centre at 100.7 is clicked at 100.
    const auto x = static_cast<std::int64_t>(number_field(point, "x"));
    const auto y = static_cast<std::int64_t>(number_field(point, "y"));
    // All presses in one chain, so that Firefox counts them as one double or triple click.
    json::array actions{{{"type", "pointerMove"}, {"x", x}, {"y", y}, {"origin", "viewport"}}};
    // A count of zero or less still clicks once. A count of 3 gives seven actions: the move, then
    // three pairs of down and up.
    for (int i = 0; i < std::max(click_count, 1); ++i) {
        actions.push_back({{"type", "pointerDown"}, {"button", 0}});
        actions.push_back({{"type", "pointerUp"}, {"button", 0}});
    }
    json::object mouse{{"type", "pointer"},
                       {"id", "ostrelle-mouse"},
                       {"parameters", {{"pointerType", "mouse"}}},
                       {"actions", std::move(actions)}};
    co_await perform(*realm_, std::move(mouse));
}

task<void> Element::fill(std::string text) const {
    const auto& timings = realm_->session().timings();
    // Split as in click: the page waits up to action_timeout, and the call lasts the margin
    // longer.
    json::array arguments{reference_, local_string(text), local_number(static_cast<double>(timings.action_timeout.count()))};
    co_await realm_->call_engine("fill", std::move(arguments), timings.action_timeout + timings.page_wait_margin);
}

task<void> Element::press(std::string key) const {
    const auto value = webdriver_key(key);
    json::array arguments{reference_};
    // Key actions name no element and go to whatever has the focus, so the element must be focused
    // before they are sent.
    co_await realm_->call_engine("focus", std::move(arguments));
    // The keyUp releases the same value, since a key left down would stay pressed for later input.
    json::array actions{{{"type", "keyDown"}, {"value", value}}, {{"type", "keyUp"}, {"value", value}}};
    json::object keyboard{{"type", "key"}, {"id", "ostrelle-keyboard"}, {"actions", std::move(actions)}};
    co_await perform(*realm_, std::move(keyboard));
}

task<std::string> Element::inner_text() const {
    json::array arguments{reference_};
    co_return text_of(co_await realm_->call_engine("innerText", std::move(arguments)));
}

task<std::string> Element::text_content() const {
    json::array arguments{reference_};
    co_return text_of(co_await realm_->call_engine("textContent", std::move(arguments)));
}

task<std::optional<Element>> Element::query_selector(std::string selector) const {
    json::array arguments{reference_, local_string(selector)};
    auto reference = element_reference(co_await realm_->call_engine("query", std::move(arguments)));
    // A null reference means that nothing matched. A match shares this element's realm, so later
    // calls on it run in the same place.
    if (reference.is_null()) co_return std::nullopt;
    co_return Element(realm_, std::move(reference));
}

task<std::vector<Element>> Element::query_selector_all(std::string selector) const {
    json::array arguments{reference_, local_string(selector)};
    co_return elements_from(realm_, co_await realm_->call_engine("queryAll", std::move(arguments)));
}

task<json::value> Element::evaluate(std::string function) const {
    co_return to_plain(co_await function_on(*realm_, std::move(function), reference_));
}

task<JSHandle> Element::evaluate_handle(std::string function) const {
    // Keeps the result in its serialized form, unlike evaluate: as_element still needs the node
    // reference in it.
    co_return JSHandle(realm_, co_await function_on(*realm_, std::move(function), reference_));
}

task<void> Element::scroll_into_view_if_needed() const {
    json::array arguments{reference_};
    co_await realm_->call_engine("scrollIntoViewIfNeeded", std::move(arguments));
}

// Gives an empty list when the result is not an object with an array under "value". Items without
// an element reference are skipped, so the list can be shorter than the array: a node, a null and
// a node give two elements.
std::vector<Element> elements_from(const std::shared_ptr<Realm>& realm, const json::value& remote_array) {
    std::vector<Element> out;
    const auto* object = remote_array.if_object();
    const auto* items = object ? object->if_contains("value") : nullptr;
    if (!items || !items->is_array()) return out;
    for (const auto& item : items->as_array()) {
        auto reference = element_reference(item);
        if (!reference.is_null()) out.emplace_back(realm, std::move(reference));
    }
    return out;
}

JSHandle::JSHandle(std::shared_ptr<Realm> realm, json::value remote_value)
    : realm_(std::move(realm)), remote_value_(std::move(remote_value)) {}

// Builds a new Element from the stored value at each call and leaves the handle unchanged; nullopt
// when the value is no element.
std::optional<Element> JSHandle::as_element() const {
    auto reference = element_reference(remote_value_);
    if (reference.is_null()) return std::nullopt;
    return Element(realm_, std::move(reference));
}

}  // namespace ostrelle::browser
