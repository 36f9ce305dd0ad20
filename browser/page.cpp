// Page: navigation, load states, lookups, input, script and screenshots of one context.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "browser/driver.hpp"
#include "browser/element_list.hpp"
#include "browser/remote_value.hpp"
#include "browser/screenshot.hpp"
#include "browser/session.hpp"

namespace ostrelle::browser {

namespace json = boost::json;

namespace {

constexpr auto RETRY_PAUSE = std::chrono::milliseconds(50);

std::chrono::milliseconds remaining(steady_clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()));
}

}  // namespace

Page::Page(std::shared_ptr<Session> session, std::string context_id)
    : session_(std::move(session)), context_id_(std::move(context_id)) {}

task<void> Page::go_to(std::string url, milliseconds timeout) {
    const auto timed = session_->time_site_load();
    const auto deadline = steady_clock::now() + timeout;
    json::object started;
    try {
        json::object params{{"context", context_id_}, {"url", url}, {"wait", "none"}};
        started = co_await session_->command("browsingContext.navigate", std::move(params), timeout);
    } catch (const TimeoutError&) {
        throw TimeoutError(fmt::format("Navigation to {} timed out after {} ms", url, timeout.count()));
    } catch (const BidiError& e) {
        throw DriverError(fmt::format("Navigation to {} failed: {}", url, e.what()));
    }
    const auto* navigation = started.if_contains("navigation");
    if (!navigation || !navigation->is_string()) co_return;  // same-document navigation: nothing to load
    const auto end = co_await session_->navigation_end(std::string(navigation->as_string()), deadline);
    if (!end) throw TimeoutError(fmt::format("Navigation to {} timed out after {} ms", url, timeout.count()));
    if (*end == NavigationEnd::failed) throw DriverError(fmt::format("Navigation to {} failed (the page could not be loaded)", url));
    if (*end == NavigationEnd::aborted) throw DriverError(fmt::format("Navigation to {} was interrupted by another navigation", url));
}

task<void> Page::wait_for_load_state(std::string state, milliseconds timeout) {
    const auto timed = session_->time_site_load();
    if (state == "networkidle") {
        if (!co_await session_->network_idle(context_id_, steady_clock::now() + timeout)) {
            throw TimeoutError(fmt::format("The page's network traffic did not go quiet within {} ms", timeout.count()));
        }
        co_return;
    }
    if (state != "load" && state != "domcontentloaded") {
        throw DriverError(fmt::format("Unknown load state \"{}\"; use load, domcontentloaded or networkidle", state));
    }
    const std::string ready = state == "load" ? "complete" : "interactive";
    const std::string event = state == "load" ? "load" : "DOMContentLoaded";
    const auto script = fmt::format(
        "() => new Promise((resolve) => {{"
        "  if (document.readyState === 'complete' || document.readyState === '{}') resolve();"
        "  else addEventListener('{}', () => resolve(), {{ once: true }});"
        "}})",
        ready, event);
    try {
        co_await session_->call_function(context_id_, script, {}, timeout);
    } catch (const TimeoutError&) {
        throw TimeoutError(fmt::format("The page did not reach the load state {} within {} ms", state, timeout.count()));
    }
}

task<std::string> Page::url() {
    json::object params{{"root", context_id_}, {"maxDepth", 0}};
    const auto tree = co_await session_->command("browsingContext.getTree", std::move(params));
    const auto& contexts = tree.at("contexts").as_array();
    if (contexts.empty()) throw DriverError("The page is closed");
    co_return std::string(contexts.front().as_object().at("url").as_string());
}

std::optional<int> Page::document_status() const { return session_->document_status(context_id_); }

task<Element> Page::wait_for_selector(std::string selector, milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    const auto& timings = session_->timings();
    for (;;) {
        const auto left = remaining(deadline);
        try {
            json::array arguments{local_string(selector), local_number(static_cast<double>(left.count()))};
            auto found =
                co_await session_->call_engine(context_id_, "waitFor", std::move(arguments), left + timings.page_wait_margin);
            auto reference = element_reference(found);
            if (reference.is_null()) throw DriverError(fmt::format("Waiting for {} gave no element", selector));
            co_return Element(shared_from_this(), std::move(reference));
        } catch (const TimeoutError&) {
            throw TimeoutError(fmt::format("Timed out after {} ms waiting for a visible element matching {}",
                                           timeout.count(), selector));
        } catch (const BidiError&) {
            // The document was replaced under the wait: wait again in the new one.
            if (steady_clock::now() >= deadline) {
                throw TimeoutError(fmt::format("Timed out after {} ms waiting for a visible element matching {}",
                                               timeout.count(), selector));
            }
        }
        co_await sleep_for(RETRY_PAUSE);
    }
}

task<std::optional<Element>> Page::query_selector(std::string selector) {
    json::array arguments{local_null(), local_string(selector)};
    auto found = co_await session_->call_engine(context_id_, "query", std::move(arguments), session_->timings().command_timeout);
    auto reference = element_reference(found);
    if (reference.is_null()) co_return std::nullopt;
    co_return Element(shared_from_this(), std::move(reference));
}

task<std::vector<Element>> Page::query_selector_all(std::string selector) {
    json::array arguments{local_null(), local_string(selector)};
    auto found = co_await session_->call_engine(context_id_, "queryAll", std::move(arguments), session_->timings().command_timeout);
    co_return elements_from(shared_from_this(), found);
}

task<boost::json::value> Page::evaluate(std::string script) { co_return co_await evaluate_in(std::move(script), Realm::ours); }

task<boost::json::value> Page::evaluate_in_page_realm(std::string script) {
    co_return co_await evaluate_in(std::move(script), Realm::page);
}

task<boost::json::value> Page::evaluate_in(std::string script, Realm realm) {
    // One source serves both forms: a function is called, any other value is the result.
    // A failure while it runs is marked as such, so that only a script that does not
    // parse as an expression is tried again as statements (a function that throws a
    // SyntaxError must fail, not come back as the function itself).
    const auto expression = fmt::format(
        "(async function() {{ try {{ const value = (\n{}\n); return typeof value === 'function' ? await value() : value; }}"
        " catch (e) {{ throw new Error('ostrelle:script:' + String(e)); }} }})()",
        script);
    try {
        const auto result =
            co_await session_->evaluate_expression(context_id_, expression, session_->timings().command_timeout, realm);
        co_return to_plain(result);
    } catch (const ScriptParseError&) {
    }
    // Statements rather than an expression: evaluate them as they stand.
    json::object params{{"expression", script},
                        {"awaitPromise", true},
                        {"target", Session::script_target(context_id_, realm)},
                        {"resultOwnership", "none"},
                        {"serializationOptions", {{"maxDomDepth", 0}}}};
    auto result = co_await session_->command("script.evaluate", std::move(params));
    if (result.at("type") == "exception") {
        const auto& details = result.at("exceptionDetails").as_object();
        throw DriverError(fmt::format("The page script failed: {}", std::string(details.at("text").as_string())));
    }
    co_return to_plain(result.at("result"));
}

task<boost::json::value> Page::evaluate_with_engine(std::string function, const std::vector<Element>& elements,
                                                    boost::json::value argument) {
    json::array references;
    references.reserve(elements.size());
    for (const auto& element : elements) references.push_back(element.reference());
    json::array arguments{json::object{{"type", "array"}, {"value", std::move(references)}}, local_value(argument)};
    co_return to_plain(
        co_await session_->call_with_engine(context_id_, function, std::move(arguments), session_->timings().command_timeout));
}

task<std::optional<Element>> Page::find_with_engine(std::string function, boost::json::value argument) {
    json::array arguments{local_value(argument)};
    auto found = co_await session_->call_with_engine(context_id_, function, std::move(arguments),
                                                     session_->timings().command_timeout);
    auto reference = element_reference(found);
    if (reference.is_null()) co_return std::nullopt;
    co_return Element(shared_from_this(), std::move(reference));
}

task<void> Page::screenshot(std::filesystem::path path) {
    co_await capture_full_page(*session_, context_id_, path);
}

}  // namespace ostrelle::browser
