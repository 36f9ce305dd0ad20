// One Firefox with its BiDi session, contexts, navigations, requests and dialogs.
#include "browser/session.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "browser/injected_script.hpp"
#include "browser/profile.hpp"
#include "browser/remote_value.hpp"
#include "runtime/log.hpp"

namespace ostrelle::browser {

namespace json = boost::json;

namespace {

// The name of our sandbox in every document: the engine and all our scripts live
// there, so the page's scripts can neither see them nor mislead them by replacing
// built-ins (the sandbox sees the document through Firefox's unmodified views).
constexpr std::string_view SANDBOX = "ostrelle";
constexpr std::size_t NAVIGATIONS_KEPT = 64;  // outcomes nobody waits for are dropped oldest first
constexpr std::string_view ENGINE_OPERATION = "(engine, operation, ...args) => engine[operation](...args)";

// Outside "bidder": the agent channel forwards that tree to the dashboard, and the
// driver's own lines are not the worker's. The console still prints them.
log::Logger& logger() { return log::get_logger("browser.driver"); }

std::string string_field(const json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// Our engine and our evaluate wrapper mark their failures "ostrelle:<kind>:<message>";
// anything else is the page's, or a script that did not parse.
[[noreturn]] void throw_script_exception(const json::object& result) {
    std::string text;
    if (const auto* details = result.if_contains("exceptionDetails"); details && details->is_object()) {
        text = string_field(details->as_object(), "text");
    }
    const auto marker = text.find("ostrelle:");
    if (marker == std::string::npos) {
        if (text.starts_with("SyntaxError")) throw ScriptParseError(fmt::format("The page script failed: {}", text));
        throw DriverError(fmt::format("The page script failed: {}", text));
    }
    const auto kind_end = text.find(':', marker + 9);
    const std::string kind = text.substr(marker + 9, kind_end - marker - 9);
    const std::string message = kind_end == std::string::npos ? std::string() : text.substr(kind_end + 1);
    if (kind == "timeout") throw TimeoutError(fmt::format("Timed out: {}", message));
    if (kind == "selector") throw DriverError(fmt::format("Malformed selector: {}", message));
    if (kind == "gone") throw StaleElementError(fmt::format("The element is gone: {}", message));
    if (kind == "missing") throw BidiError("engine missing", message);
    if (kind == "replaced") throw BidiError("document replaced", message);
    if (kind == "script") throw DriverError(fmt::format("The page script failed: {}", message));
    throw DriverError(message);
}

}  // namespace

Session::Session(std::shared_ptr<FirefoxProcess> process, std::shared_ptr<BidiConnection> connection,
                 LaunchOptions options)
    : process_(std::move(process)), connection_(std::move(connection)), options_(std::move(options)),
      timings_(options_.timings) {}

Session::~Session() { abandon(); }

task<std::shared_ptr<Session>> Session::open(std::filesystem::path executable, LaunchOptions options) {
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
    auto session = std::shared_ptr<Session>(new Session(std::move(process), std::move(connection), std::move(options)));
    std::weak_ptr<Session> weak = session;
    session->connection_->on_event([weak](const std::string& method, const json::object& params) {
        if (auto self = weak.lock()) self->handle_event(method, params);
    });
    session->process_->on_exit([weak] {
        if (auto self = weak.lock()) self->browser_exited();
    });
    if (session->process_->exited()) session->browser_exited();  // it died while we connected
    try {
        co_await session->start();
    } catch (...) {
        session->abandon();
        throw;
    }
    co_return session;
}

task<void> Session::start() {
    // "ignore": a dialog stays open until we handle it, instead of being dismissed behind
    // the back of the handler.
    json::object capabilities{{"capabilities", {{"alwaysMatch", {{"unhandledPromptBehavior", {{"default", "ignore"}}}}}}}};
    co_await command("session.new", std::move(capabilities));
    json::object events{{"events", json::array{"browsingContext", "network.beforeRequestSent",
                                               "network.responseCompleted", "network.fetchError"}}};
    co_await command("session.subscribe", std::move(events));
    json::object preload{{"functionDeclaration", INJECTED_SCRIPT}, {"sandbox", SANDBOX}};
    co_await command("script.addPreloadScript", std::move(preload));
    json::object whole_tree{{"maxDepth", 0}};
    const auto tree = co_await command("browsingContext.getTree", std::move(whole_tree));
    for (const auto& context : tree.at("contexts").as_array()) add_top_context(string_field(context.as_object(), "context"));
    const auto existing = top_contexts_;  // events may add pages while we wait
    if (!existing.empty()) {
        // Firefox may leave its first tab in the background (a start-up tab opened over it);
        // a background tab has its timers throttled to once a second.
        json::object front{{"context", existing.front()}};
        co_await command("browsingContext.activate", std::move(front));
    }
    // Documents that were open before the preload script get the engine on first use.
    for (const auto& context : existing) co_await set_viewport(context);
}

task<json::object> Session::command(std::string method, json::object params) {
    co_return co_await command(std::move(method), std::move(params), timings_.command_timeout);
}

task<json::object> Session::command(std::string method, json::object params, milliseconds timeout) {
    if (closed_) throw DriverError("The browser is closed");
    ++commands_sent_;
    try {
        co_return co_await connection_->command(std::move(method), std::move(params), timeout);
    } catch (const BidiError& e) {
        if (e.code() == "no such node") {
            throw StaleElementError("The element is gone: it no longer belongs to the page's current document");
        }
        if (e.code() == "no such frame") throw DriverError("The page is closed");
        throw;
    }
}

json::object Session::script_target(const std::string& context, Realm realm) {
    json::object target{{"context", context}};
    if (realm == Realm::ours) target["sandbox"] = SANDBOX;
    return target;
}

task<json::value> Session::call_function(const std::string& context, std::string function, json::array arguments,
                                         milliseconds timeout, Realm realm) {
    json::object params{{"functionDeclaration", std::move(function)}, {"arguments", std::move(arguments)}};
    co_return co_await run_script("script.callFunction", std::move(params), context, timeout, realm);
}

task<json::value> Session::evaluate_expression(const std::string& context, std::string expression,
                                               milliseconds timeout, Realm realm) {
    json::object params{{"expression", std::move(expression)}};
    co_return co_await run_script("script.evaluate", std::move(params), context, timeout, realm);
}

task<json::value> Session::run_script(std::string method, json::object params, const std::string& context,
                                      milliseconds timeout, Realm realm) {
    params["awaitPromise"] = true;
    params["target"] = script_target(context, realm);
    params["resultOwnership"] = "none";
    params["serializationOptions"] = {{"maxDomDepth", 0}, {"includeShadowTree", "none"}};
    auto result = co_await command(std::move(method), std::move(params), timeout);
    if (string_field(result, "type") == "exception") throw_script_exception(result);
    co_return result.contains("result") ? result.at("result") : json::value();
}

task<json::value> Session::call_engine(const std::string& context, std::string operation, json::array arguments,
                                       milliseconds timeout) {
    json::array call{local_string(operation)};
    for (auto& argument : arguments) call.push_back(argument);
    co_return co_await call_with_engine(context, ENGINE_OPERATION, std::move(call), timeout);
}

task<json::value> Session::call_with_engine(const std::string& context, std::string_view function,
                                            json::array arguments, milliseconds timeout) {
    const auto wrapper = fmt::format(
        "function(...args) {{"
        "  const engine = globalThis.__ostrelleEngine;"
        "  if (!engine) throw new Error('ostrelle:missing:the engine is not installed');"
        "  return ({})(engine, ...args);"
        "}}",
        function);
    try {
        co_return co_await call_function(context, wrapper, arguments, timeout);
    } catch (const BidiError& e) {
        if (e.code() != "engine missing") throw;
    }
    co_await call_function(context, std::string(INJECTED_SCRIPT), {}, timings_.command_timeout);
    co_return co_await call_function(context, wrapper, std::move(arguments), timeout);
}

void Session::handle_event(const std::string& method, const json::object& params) {
    if (method == "network.beforeRequestSent") {
        note_request(params, false);
    } else if (method == "network.responseCompleted") {
        note_request(params, true);
        note_document_response(params);
    } else if (method == "network.fetchError") {
        note_request(params, true);
    } else if (method == "browsingContext.navigationStarted") {
        note_navigation_start(params);
    } else if (method == "browsingContext.load") {
        note_navigation_end(params, NavigationEnd::loaded);
    } else if (method == "browsingContext.navigationFailed") {
        note_navigation_end(params, NavigationEnd::failed);
    } else if (method == "browsingContext.navigationAborted") {
        note_navigation_end(params, NavigationEnd::aborted);
    } else if (method == "browsingContext.contextCreated") {
        const auto id = string_field(params, "context");
        const auto parent = string_field(params, "parent");
        if (!parent.empty()) {
            parent_of_[id] = parent;
        } else if (std::find(top_contexts_.begin(), top_contexts_.end(), id) == top_contexts_.end()) {
            add_top_context(id);
            auto sized = [](std::shared_ptr<Session> self, std::string context) -> task<void> {
                co_await self->set_viewport(std::move(context));
            };
            asio::co_spawn(connection_->get_executor(), sized(shared_from_this(), id), asio::detached);
        }
    } else if (method == "browsingContext.contextDestroyed") {
        const auto id = string_field(params, "context");
        parent_of_.erase(id);
        network_.erase(id);
        pages_.erase(id);
        std::erase(top_contexts_, id);
        changed_.notify_all();
    } else if (method == "browsingContext.userPromptOpened") {
        auto dialog = std::make_shared<Dialog>(shared_from_this(), string_field(params, "context"),
                                               string_field(params, "type"), string_field(params, "message"));
        if (dialog_handler_) {
            dialog_handler_(std::move(dialog));
        } else {
            // Nobody listens: accept, so that the page is not blocked for good.
            asio::co_spawn(connection_->get_executor(), dialog->accept(), asio::detached);
        }
    }
}

void Session::add_top_context(const std::string& id) {
    // The creation event and the tree read at start-up may both report one context.
    if (std::find(top_contexts_.begin(), top_contexts_.end(), id) != top_contexts_.end()) return;
    top_contexts_.push_back(id);
    network_[id];
}

std::string Session::top_context_of(const std::string& id) const {
    std::string current = id;
    for (auto it = parent_of_.find(current); it != parent_of_.end(); it = parent_of_.find(current)) current = it->second;
    return current;
}

void Session::note_request(const json::object& params, bool finished) {
    const auto context = string_field(params, "context");
    const auto* request = params.if_contains("request");
    if (context.empty() || !request || !request->is_object()) return;
    auto state = network_.find(top_context_of(context));
    if (state == network_.end()) return;
    const auto id = string_field(request->as_object(), "request");
    const bool changed = finished ? state->second.in_flight.erase(id) > 0 : state->second.in_flight.insert(id).second;
    if (changed || !finished) {
        state->second.last_change = steady_clock::now();
        changed_.notify_all();
    }
}

void Session::note_navigation_start(const json::object& params) {
    // Frames navigate on their own; only a top-level context's document counts.
    auto state = network_.find(string_field(params, "context"));
    if (state == network_.end()) return;
    state->second.navigation = string_field(params, "navigation");
    state->second.document_status.reset();
}

void Session::note_document_response(const json::object& params) {
    const auto navigation = string_field(params, "navigation");
    if (navigation.empty()) return;  // a request of the document, not the document itself
    auto state = network_.find(string_field(params, "context"));
    if (state == network_.end() || state->second.navigation != navigation) return;
    const auto* response = params.if_contains("response");
    const auto* status = response && response->is_object() ? response->as_object().if_contains("status") : nullptr;
    // A redirect's answer comes first; the last answer is the document's.
    if (status && status->is_number()) state->second.document_status = status->to_number<int>();
}

std::optional<int> Session::document_status(const std::string& context) const {
    auto state = network_.find(context);
    if (state == network_.end()) return std::nullopt;
    return state->second.document_status;
}

void Session::note_navigation_end(const json::object& params, NavigationEnd end) {
    const auto navigation = string_field(params, "navigation");
    if (navigation.empty()) return;
    if (navigation_ends_.emplace(navigation, end).second) navigation_order_.push_back(navigation);
    // The quiet time counts from the load too: a page whose scripts held it past the
    // quiet time would otherwise be quiet the moment it loads, before the requests its
    // load starts (and Firefox reports a request a moment after it starts).
    if (end == NavigationEnd::loaded) {
        if (auto state = network_.find(top_context_of(string_field(params, "context"))); state != network_.end()) {
            state->second.last_change = steady_clock::now();
        }
    }
    while (navigation_order_.size() > NAVIGATIONS_KEPT) {
        navigation_ends_.erase(navigation_order_.front());
        navigation_order_.pop_front();
    }
    changed_.notify_all();
}

task<std::optional<NavigationEnd>> Session::navigation_end(const std::string& navigation,
                                                           steady_clock::time_point deadline) {
    for (;;) {
        if (auto it = navigation_ends_.find(navigation); it != navigation_ends_.end()) co_return it->second;
        if (!connection_->is_open()) throw DriverError(connection_->close_reason());
        if (!co_await changed_.wait_until(deadline)) co_return std::nullopt;
    }
}

task<bool> Session::network_idle(const std::string& context, steady_clock::time_point deadline) {
    for (;;) {
        auto state = network_.find(context);
        if (state == network_.end()) throw DriverError("The page is closed");
        if (!connection_->is_open()) throw DriverError(connection_->close_reason());
        const auto now = steady_clock::now();
        auto wake = deadline;
        if (state->second.in_flight.empty()) {
            const auto quiet_until = state->second.last_change + timings_.network_idle_quiet;
            if (now >= quiet_until) co_return true;
            wake = std::min(wake, quiet_until);
        }
        if (now >= deadline) co_return false;
        co_await changed_.wait_until(wake);
    }
}

task<void> Session::set_viewport(std::string context) {
    try {
        json::object params{{"context", context},
                            {"viewport", {{"width", options_.viewport_width}, {"height", options_.viewport_height}}}};
        co_await command("browsingContext.setViewport", std::move(params));
    } catch (const DriverError& e) {
        // A tab opened while we close the browser needs no size.
        if (!closing_ && !closed_) logger().warning("Cannot set the viewport of a page: {}", e.what());
    }
}

std::shared_ptr<Page> Session::page_for(const std::string& context) {
    auto& page = pages_[context];
    if (!page) page = std::make_shared<Page>(shared_from_this(), context);
    return page;
}

std::vector<std::shared_ptr<Page>> Session::pages() {
    std::vector<std::shared_ptr<Page>> out;
    for (const auto& context : top_contexts_) out.push_back(page_for(context));
    return out;
}

task<std::shared_ptr<Page>> Session::new_page() {
    json::object params{{"type", "tab"}};
    const auto created = co_await command("browsingContext.create", std::move(params));
    const auto id = string_field(created, "context");
    add_top_context(id);
    co_await set_viewport(id);
    co_return page_for(id);
}

std::optional<std::string> Session::unexpected_exit() const {
    if (closing_ || closed_ || !process_->exited()) return std::nullopt;
    return process_->exit_description();
}

void Session::browser_exited() {
    if (!closing_) connection_->close(fmt::format("Firefox exited unexpectedly ({})", process_->exit_description()));
    // Navigation and network-idle waits hear of it only through this signal.
    changed_.notify_all();
}

task<void> Session::close() {
    if (closed_) co_return;
    auto self = shared_from_this();
    closing_ = true;
    try {
        co_await connection_->command("browser.close", {}, timings_.close_timeout);
    } catch (const DriverError&) {
        // Firefox may drop the link before it answers; its exit is what counts.
    }
    co_await process_->wait_exit(timings_.close_timeout);
    closed_ = true;
    connection_->close("The browser is closed");
    pages_.clear();
    changed_.notify_all();
}

void Session::abandon() {
    if (!closed_) {
        closed_ = true;
        connection_->close("The browser is closed");
        process_->kill();
    }
    pages_.clear();
}

}  // namespace ostrelle::browser
