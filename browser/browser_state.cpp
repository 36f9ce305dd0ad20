// Starting Firefox and its session, its pages and dialogs, and its end.
#include "browser/browser_state.hpp"

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "browser/browsing_context.hpp"
#include "browser/injected_script.hpp"
#include "browser/profile.hpp"
#include "browser/realm.hpp"
#include "browser/remote_value.hpp"
#include "runtime/log.hpp"

namespace ostrelle::browser {

namespace json = boost::json;

namespace {

// Outside "bidder": the agent channel forwards that tree to the dashboard, and the
// driver's own lines are not the worker's. The console still prints them.
log::Logger& logger() { return log::get_logger("browser.driver"); }

}  // namespace

Browser::State::State(std::shared_ptr<FirefoxProcess> process, std::shared_ptr<Session> session, LaunchOptions options)
    : process_(std::move(process)), session_(std::move(session)), options_(std::move(options)) {}

Browser::State::~State() { abandon(); }

task<std::shared_ptr<Browser::State>> Browser::State::launch(std::filesystem::path executable, LaunchOptions options) {
    prepare_profile(options.profile_dir);
    FirefoxProcess::Options launch{executable, options.profile_dir, options.headless, options.timings.launch_timeout,
                                   options.environment};
    auto process = co_await FirefoxProcess::launch(std::move(launch));
    std::shared_ptr<BidiConnection> connection;
    try {
        connection = co_await BidiConnection::connect(process->bidi_port(), options.timings.launch_timeout);
    } catch (...) {
        process->kill();
        throw;
    }
    auto session = std::make_shared<Session>(std::move(connection), options.timings);
    auto state = std::shared_ptr<State>(new State(std::move(process), std::move(session), std::move(options)));
    std::weak_ptr<State> weak = state;
    state->subscription_ = state->session_->subscribe(
        [weak](const std::string& method, const json::object& params) {
            if (auto self = weak.lock()) self->handle_event(method, params);
        },
        nullptr);
    state->process_->on_exit([weak] {
        if (auto self = weak.lock()) self->browser_exited();
    });
    if (state->process_->exited()) state->browser_exited();  // it died while we connected
    try {
        co_await state->start();
    } catch (...) {
        state->abandon();
        throw;
    }
    co_return state;
}

task<void> Browser::State::start() {
    // "ignore": a dialog stays open until we handle it, instead of being dismissed behind
    // the back of the handler.
    json::object capabilities{{"capabilities", {{"alwaysMatch", {{"unhandledPromptBehavior", {{"default", "ignore"}}}}}}}};
    try {
        co_await session_->command("session.new", std::move(capabilities));
    } catch (const BidiError& e) {
        // Firefox grants one session, to whoever asks first.
        if (e.code() != "session not created" || std::string_view(e.what()).find("active session") == std::string_view::npos)
            throw;
        throw SessionTakenError(fmt::format(
            "Another program took the control session of Firefox (pid {}) before us: it reached the browser's "
            "control port on 127.0.0.1 first and may have read the profile's cookies, the account's log-in. "
            "Firefox was ended. Firefox said: {}",
            process_->pid(), e.what()));
    }
    json::object events{{"events", json::array{"browsingContext", "network.beforeRequestSent",
                                               "network.responseCompleted", "network.fetchError"}}};
    co_await session_->command("session.subscribe", std::move(events));
    // The engine and all our scripts live in a sandbox of their own in every document,
    // so the page's scripts can neither see them nor mislead them by replacing built-ins
    // (the sandbox sees the document through Firefox's unmodified views).
    json::object preload{{"functionDeclaration", INJECTED_SCRIPT}, {"sandbox", Realm::SANDBOX}};
    co_await session_->command("script.addPreloadScript", std::move(preload));
    json::object whole_tree{{"maxDepth", 0}};
    const auto tree = co_await session_->command("browsingContext.getTree", std::move(whole_tree));
    for (const auto& context : tree.at("contexts").as_array()) page_for(string_field(context.as_object(), "context"));
    const auto existing = top_contexts_;  // events may add pages while we wait
    if (!existing.empty()) {
        // Firefox may leave its first tab in the background (a start-up tab opened over it);
        // a background tab has its timers throttled to once a second.
        json::object front{{"context", existing.front()}};
        co_await session_->command("browsingContext.activate", std::move(front));
    }
    // Documents that were open before the preload script get the engine on first use.
    for (const auto& context : existing) co_await size(pages_.at(context)->browsing_context());
}

void Browser::State::handle_event(const std::string& method, const json::object& params) {
    if (method == "browsingContext.contextCreated") {
        const auto id = string_field(params, "context");
        if (!string_field(params, "parent").empty() || pages_.contains(id)) return;
        // The task keeps the state alive: it may run after the owner has let it go.
        auto sized = [](std::shared_ptr<State> self, std::shared_ptr<BrowsingContext> context) -> task<void> {
            co_await self->size(std::move(context));
        };
        asio::co_spawn(session_->get_executor(), sized(shared_from_this(), page_for(id)->browsing_context()),
                       asio::detached);
    } else if (method == "browsingContext.contextDestroyed") {
        const auto id = string_field(params, "context");
        pages_.erase(id);
        std::erase(top_contexts_, id);
    } else if (method == "browsingContext.userPromptOpened") {
        auto dialog = std::make_shared<Dialog>(session_, string_field(params, "context"), string_field(params, "type"),
                                               string_field(params, "message"));
        if (dialog_handler_) {
            dialog_handler_(std::move(dialog));
        } else {
            // Nobody listens: accept, so that the page is not blocked for good.
            asio::co_spawn(session_->get_executor(), dialog->accept(), asio::detached);
        }
    }
}

std::shared_ptr<Page> Browser::State::page_for(const std::string& context) {
    auto& page = pages_[context];
    if (!page) {
        page = std::make_shared<Page>(BrowsingContext::create(session_, context));
        top_contexts_.push_back(context);
    }
    return page;
}

task<void> Browser::State::size(std::shared_ptr<BrowsingContext> context) {
    try {
        co_await context->set_viewport(options_.viewport_width, options_.viewport_height);
    } catch (const DriverError& e) {
        // A tab opened while we close the browser needs no size.
        if (!closing_ && !closed_) logger().warning("Cannot set the viewport of a page: {}", e.what());
    }
}

std::vector<std::shared_ptr<Page>> Browser::State::pages() {
    std::vector<std::shared_ptr<Page>> out;
    for (const auto& context : top_contexts_) out.push_back(page_for(context));
    return out;
}

task<std::shared_ptr<Page>> Browser::State::new_page() {
    json::object params{{"type", "tab"}};
    const auto created = co_await session_->command("browsingContext.create", std::move(params));
    const auto page = page_for(string_field(created, "context"));
    co_await size(page->browsing_context());
    co_return page;
}

std::optional<std::string> Browser::State::unexpected_exit() const {
    if (closing_ || closed_ || !process_->exited()) return std::nullopt;
    return process_->exit_description();
}

void Browser::State::browser_exited() {
    if (!closing_) session_->close(fmt::format("Firefox exited unexpectedly ({})", process_->exit_description()));
}

task<void> Browser::State::close() {
    if (closed_) co_return;
    auto self = shared_from_this();
    closing_ = true;
    try {
        co_await session_->command("browser.close", {}, options_.timings.close_timeout);
    } catch (const DriverError&) {
        // Firefox may drop the link before it answers; its exit is what counts.
    }
    co_await process_->wait_exit(options_.timings.close_timeout);
    closed_ = true;
    session_->close("The browser is closed");
    pages_.clear();
}

void Browser::State::abandon() {
    if (!closed_) {
        closed_ = true;
        session_->close("The browser is closed");
        process_->kill();
    }
    pages_.clear();
}

}  // namespace ostrelle::browser
