// A top-level browsing context: its navigations, its network and its load states.
#include "browser/browsing_context.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "browser/realm.hpp"
#include "browser/remote_value.hpp"

namespace ostrelle::browser {

namespace json = boost::json;

namespace {

// Follows one page through the session's events and lets callers wait for what the events report.
// handle_event keeps the requests in flight, the frames, the current navigation and how past
// navigations ended, and signals changed_. navigation_end and network_idle sleep on that signal
// and look at the state afresh after each wake-up; navigate and wait_for_load_state build on them.
// Once the context has ended or the link is down, these waits throw instead of running to their
// deadline.
constexpr std::size_t NAVIGATIONS_KEPT = 64;  // outcomes nobody waits for are dropped oldest first

}  // namespace

std::shared_ptr<BrowsingContext> BrowsingContext::create(std::shared_ptr<Session> session, std::string id) {
    // The subscription needs a weak_ptr, which exists only once a shared_ptr owns the context, so
    // the constructor cannot subscribe. The handlers hold the context weakly and thus do not keep
    // it alive.
    auto context = std::shared_ptr<BrowsingContext>(new BrowsingContext(std::move(session), std::move(id)));
    std::weak_ptr<BrowsingContext> weak = context;
    context->subscription_ = context->session_->subscribe(
        [weak](const std::string& method, const json::object& params) {
            if (auto self = weak.lock()) self->handle_event(method, params);
        },
        [weak] {
            if (auto self = weak.lock()) self->end();
        });
    return context;
}

BrowsingContext::BrowsingContext(std::shared_ptr<Session> session, std::string id)
    : session_(std::move(session)),
      id_(std::move(id)),
      ours_(std::make_shared<Realm>(session_, id_, Realm::Kind::ours)),
      page_realm_(std::make_shared<Realm>(session_, id_, Realm::Kind::page)) {}

void BrowsingContext::end() {
    // Set before the signal, so that a woken wait finds it in check_usable and throws.
    ended_ = true;
    // Navigation and network-idle waits hear of it only through this signal.
    changed_.notify_all();
}

// The session's reason comes first: when the link is down it says more than that the page is
// closed.
void BrowsingContext::check_usable() const {
    if (!session_->is_open()) throw DriverError(session_->close_reason());
    if (ended_) throw DriverError("The page is closed");
}

void BrowsingContext::handle_event(const std::string& method, const json::object& params) {
    if (method == "network.beforeRequestSent") {
        note_request(params, false);
    } else if (method == "network.responseCompleted") {
        note_request(params, true);
        note_document_response(params);
    } else if (method == "network.fetchError") {
        note_request(params, true);
    } else if (method == "browsingContext.navigationStarted") {
        // Frames navigate on their own; only our own document counts.
        if (string_field(params, "context") != id_) return;
        navigation_ = string_field(params, "navigation");
        // The status of the former document must not pass for that of the new one.
        document_status_.reset();
    } else if (method == "browsingContext.load") {
        note_navigation_end(params, NavigationEnd::loaded);
    } else if (method == "browsingContext.navigationFailed") {
        note_navigation_end(params, NavigationEnd::failed);
    } else if (method == "browsingContext.navigationAborted") {
        note_navigation_end(params, NavigationEnd::aborted);
    } else if (method == "browsingContext.contextCreated") {
        const auto parent = string_field(params, "parent");
        if (!parent.empty() && holds(parent)) frames_.insert(string_field(params, "context"));
    } else if (method == "browsingContext.contextDestroyed") {
        const auto context = string_field(params, "context");
        if (context == id_) {
            end();
        } else {
            frames_.erase(context);
        }
    }
}

void BrowsingContext::note_request(const json::object& params, bool finished) {
    const auto* request = params.if_contains("request");
    if (!holds(string_field(params, "context")) || !request || !request->is_object()) return;
    const auto id = string_field(request->as_object(), "request");
    const bool changed = finished ? in_flight_.erase(id) > 0 : in_flight_.insert(id).second;
    // A start restarts the quiet time even when its id is already in flight. An end does so only
    // when the request was known: one that began before the events were heard leaves the clock
    // alone.
    if (changed || !finished) {
        last_change_ = steady_clock::now();
        changed_.notify_all();
    }
}

// An answer that belongs to an older navigation is dropped, because navigation_ already names the
// newer one.
void BrowsingContext::note_document_response(const json::object& params) {
    const auto navigation = string_field(params, "navigation");
    // A request of the document, not the document itself, or another one's.
    if (navigation.empty() || navigation != navigation_ || string_field(params, "context") != id_) return;
    const auto* response = params.if_contains("response");
    const auto* status = response && response->is_object() ? response->as_object().if_contains("status") : nullptr;
    // A redirect's answer comes first; the last answer is the document's.
    if (status && status->is_number()) document_status_ = status->to_number<int>();
}

void BrowsingContext::note_navigation_end(const json::object& params, NavigationEnd end) {
    const auto context = string_field(params, "context");
    const auto navigation = string_field(params, "navigation");
    if (!holds(context) || navigation.empty()) return;
    // The first outcome of a navigation stands: after loaded, an aborted with the same id changes
    // nothing. Only a new id joins the order, so map and queue hold the same ids, and the 65th
    // outcome pushes out the first.
    if (navigation_ends_.emplace(navigation, end).second) navigation_order_.push_back(navigation);
    // The quiet time counts from the load too: a page whose scripts held it past the
    // quiet time would otherwise be quiet the moment it loads, before the requests its
    // load starts (and Firefox reports a request a moment after it starts).
    if (end == NavigationEnd::loaded) last_change_ = steady_clock::now();
    while (navigation_order_.size() > NAVIGATIONS_KEPT) {
        navigation_ends_.erase(navigation_order_.front());
        navigation_order_.pop_front();
    }
    changed_.notify_all();
}

task<std::optional<BrowsingContext::NavigationEnd>> BrowsingContext::navigation_end(const std::string& navigation,
                                                                                   steady_clock::time_point deadline) {
    auto self = shared_from_this();
    for (;;) {
        // Looked up before waiting, since the event can come ahead of the command's answer, and
        // before check_usable, so that a page that loaded and then closed still gives its outcome.
        if (auto it = navigation_ends_.find(navigation); it != navigation_ends_.end()) co_return it->second;
        check_usable();
        if (!co_await changed_.wait_until(deadline)) co_return std::nullopt;
    }
}

task<bool> BrowsingContext::network_idle(steady_clock::time_point deadline) {
    auto self = shared_from_this();
    for (;;) {
        check_usable();
        const auto now = steady_clock::now();
        auto wake = deadline;
        if (in_flight_.empty()) {
            // With a quiet time of 500 ms and the last change at 1000, a look at 1200 sleeps until
            // 1500 or the deadline, whichever is earlier. A request that starts at 1300 wakes the
            // loop, which then sleeps until the deadline or the next change.
            const auto quiet_until = last_change_ + session_->timings().network_idle_quiet;
            // Asked before the deadline is, so quiet reached just at the deadline still counts.
            if (now >= quiet_until) co_return true;
            wake = std::min(wake, quiet_until);
        }
        if (now >= deadline) co_return false;
        // Whether a signal or the time ended the wait does not matter: the loop works everything
        // out anew.
        co_await changed_.wait_until(wake);
    }
}

task<void> BrowsingContext::navigate(std::string url, milliseconds timeout) {
    const TimeAddedTo timed(session_->figures().site_waited);
    // Taken before the command, so both steps share one time-out: of 30000 ms, a command that
    // takes 2000 leaves 28000 for the load.
    const auto deadline = steady_clock::now() + timeout;
    json::object started;
    // A time-out and an error answer are thrown again with the address added; any other error
    // passes to the caller unchanged.
    try {
        // With "none" the answer does not wait for the load; the end comes through the events,
        // which tell a failed navigation from an interrupted one.
        json::object params{{"context", id_}, {"url", url}, {"wait", "none"}};
        started = co_await session_->command("browsingContext.navigate", std::move(params), timeout);
    } catch (const TimeoutError&) {
        throw TimeoutError(fmt::format("Navigation to {} timed out after {} ms", url, timeout.count()));
    } catch (const BidiError& e) {
        throw DriverError(fmt::format("Navigation to {} failed: {}", url, e.what()));
    }
    const auto* navigation = started.if_contains("navigation");
    if (!navigation || !navigation->is_string()) co_return;  // same-document navigation: nothing to load
    const auto end = co_await navigation_end(std::string(navigation->as_string()), deadline);
    if (!end) throw TimeoutError(fmt::format("Navigation to {} timed out after {} ms", url, timeout.count()));
    if (*end == NavigationEnd::failed) throw DriverError(fmt::format("Navigation to {} failed (the page could not be loaded)", url));
    if (*end == NavigationEnd::aborted) throw DriverError(fmt::format("Navigation to {} was interrupted by another navigation", url));
}

task<void> BrowsingContext::wait_for_load_state(std::string state, milliseconds timeout) {
    const TimeAddedTo timed(session_->figures().site_waited);
    // Network quiet is worked out here from the events; the other two states are asked of the
    // document itself by script.
    if (state == "networkidle") {
        if (!co_await network_idle(steady_clock::now() + timeout)) {
            throw TimeoutError(fmt::format("The page's network traffic did not go quiet within {} ms", timeout.count()));
        }
        co_return;
    }
    if (state != "load" && state != "domcontentloaded") {
        throw DriverError(fmt::format("Unknown load state \"{}\"; use load, domcontentloaded or networkidle", state));
    }
    const std::string ready = state == "load" ? "complete" : "interactive";
    const std::string event = state == "load" ? "load" : "DOMContentLoaded";
    // For load only "complete" will do; for domcontentloaded "interactive" will do as well. A
    // document already that far resolves at once, because its event will not come again. The check
    // and the listener run in one go, so the event cannot slip in between.
    const auto script = fmt::format(
        "() => new Promise((resolve) => {{"
        "  if (document.readyState === 'complete' || document.readyState === '{}') resolve();"
        "  else addEventListener('{}', () => resolve(), {{ once: true }});"
        "}})",
        ready, event);
    try {
        co_await ours_->call_function(script, {}, timeout);
    } catch (const TimeoutError&) {
        throw TimeoutError(fmt::format("The page did not reach the load state {} within {} ms", state, timeout.count()));
    }
}

// Firefox is asked on each call, so the address is also right after a move within the document. A
// maxDepth of 0 leaves the child frames out of the answer.
task<std::string> BrowsingContext::url() {
    json::object params{{"root", id_}, {"maxDepth", 0}};
    const auto tree = co_await session_->command("browsingContext.getTree", std::move(params));
    const auto& contexts = tree.at("contexts").as_array();
    if (contexts.empty()) throw DriverError("The page is closed");
    co_return std::string(contexts.front().as_object().at("url").as_string());
}

// A failure goes to the caller; Browser::State::size catches a DriverError from here, so a page
// without its size remains usable.
task<void> BrowsingContext::set_viewport(int width, int height) {
    json::object params{{"context", id_}, {"viewport", {{"width", width}, {"height", height}}}};
    co_await session_->command("browsingContext.setViewport", std::move(params));
}

}  // namespace ostrelle::browser
