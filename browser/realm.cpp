// Scripts in a realm of a page: calls, evaluation, the engine, and the page's exceptions.
#include "browser/realm.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "browser/injected_script.hpp"
#include "browser/remote_value.hpp"
#include "browser/session.hpp"

namespace ostrelle::browser {

namespace json = boost::json;

namespace {

// The document has no engine yet (it was open before the preload script).
class EngineMissing : public DriverError {
public:
    using DriverError::DriverError;
};

constexpr std::string_view ENGINE_OPERATION = "(engine, operation, ...args) => engine[operation](...args)";
constexpr std::string_view OUR_MARK = "ostrelle:";

std::string exception_text(const json::object& result) {
    const auto* details = result.if_contains("exceptionDetails");
    const auto* text = details && details->is_object() ? details->as_object().if_contains("text") : nullptr;
    return text && text->is_string() ? std::string(text->as_string()) : std::string();
}

// Our engine and our evaluate wrapper mark their failures "ostrelle:<kind>:<message>";
// anything else is the page's, or a script that did not parse.
[[noreturn]] void throw_script_exception(const json::object& result) {
    const auto text = exception_text(result);
    const auto marker = text.find(OUR_MARK);
    if (marker == std::string::npos) {
        if (text.starts_with("SyntaxError")) throw ScriptParseError(fmt::format("The page script failed: {}", text));
        throw DriverError(fmt::format("The page script failed: {}", text));
    }
    const auto kind_start = marker + OUR_MARK.size();
    const auto kind_end = text.find(':', kind_start);
    const std::string kind = text.substr(kind_start, kind_end - kind_start);
    const std::string message = kind_end == std::string::npos ? std::string() : text.substr(kind_end + 1);
    if (kind == "timeout") throw TimeoutError(fmt::format("Timed out: {}", message));
    if (kind == "selector") throw DriverError(fmt::format("Malformed selector: {}", message));
    if (kind == "gone") throw StaleElementError(fmt::format("The element is gone: {}", message));
    if (kind == "missing") throw EngineMissing(message);
    if (kind == "replaced") throw DocumentReplacedError(message);
    if (kind == "script") throw DriverError(fmt::format("The page script failed: {}", message));
    throw DriverError(message);
}

}  // namespace

Realm::Realm(std::shared_ptr<Session> session, std::string context, Kind kind)
    : session_(std::move(session)), context_(std::move(context)), kind_(kind) {}

json::object Realm::target() const {
    json::object target{{"context", context_}};
    if (kind_ == Kind::ours) target["sandbox"] = SANDBOX;
    return target;
}

task<json::value> Realm::run_script(std::string method, json::object params, milliseconds timeout) {
    params["awaitPromise"] = true;
    params["target"] = target();
    params["resultOwnership"] = "none";
    params["serializationOptions"] = {{"maxDomDepth", 0}, {"includeShadowTree", "none"}};
    auto result = co_await session_->command(std::move(method), std::move(params), timeout);
    const auto* type = result.if_contains("type");
    if (type && type->is_string() && type->as_string() == "exception") throw_script_exception(result);
    co_return result.contains("result") ? result.at("result") : json::value();
}

task<json::value> Realm::call_function(std::string function, json::array arguments, milliseconds timeout) {
    json::object params{{"functionDeclaration", std::move(function)}, {"arguments", std::move(arguments)}};
    co_return co_await run_script("script.callFunction", std::move(params), timeout);
}

task<json::value> Realm::call_function(std::string function, json::array arguments) {
    co_return co_await call_function(std::move(function), std::move(arguments), session_->timings().command_timeout);
}

task<json::value> Realm::call_engine(std::string operation, json::array arguments) {
    co_return co_await call_engine(std::move(operation), std::move(arguments), session_->timings().command_timeout);
}

task<json::value> Realm::call_with_engine(std::string_view function, json::array arguments) {
    co_return co_await call_with_engine(function, std::move(arguments), session_->timings().command_timeout);
}

task<json::value> Realm::evaluate(std::string script) {
    const auto timeout = session_->timings().command_timeout;
    // One source serves both forms: a function is called, any other value is the result.
    // A failure while it runs is marked as such, so that only a script that does not
    // parse as an expression is tried again as statements (a function that throws a
    // SyntaxError must fail, not come back as the function itself). script.evaluate is
    // answered a little sooner than a function call.
    const auto expression = fmt::format(
        "(async function() {{ try {{ const value = (\n{}\n); return typeof value === 'function' ? await value() : value; }}"
        " catch (e) {{ throw new Error('ostrelle:script:' + String(e)); }} }})()",
        script);
    try {
        json::object params{{"expression", expression}};
        co_return to_plain(co_await run_script("script.evaluate", std::move(params), timeout));
    } catch (const ScriptParseError&) {
    }
    // Statements rather than an expression: evaluate them as they stand.
    json::object params{{"expression", std::move(script)}};
    co_return to_plain(co_await run_script("script.evaluate", std::move(params), timeout));
}

task<json::value> Realm::call_engine(std::string operation, json::array arguments, milliseconds timeout) {
    json::array call{local_string(operation)};
    for (auto& argument : arguments) call.push_back(argument);
    co_return co_await call_with_engine(ENGINE_OPERATION, std::move(call), timeout);
}

task<json::value> Realm::call_with_engine(std::string_view function, json::array arguments, milliseconds timeout) {
    const auto wrapper = fmt::format(
        "function(...args) {{"
        "  const engine = globalThis.__ostrelleEngine;"
        "  if (!engine) throw new Error('ostrelle:missing:the engine is not installed');"
        "  return ({})(engine, ...args);"
        "}}",
        function);
    try {
        co_return co_await call_function(wrapper, arguments, timeout);
    } catch (const EngineMissing&) {
    }
    co_await call_function(std::string(INJECTED_SCRIPT), {});
    co_return co_await call_function(wrapper, std::move(arguments), timeout);
}

}  // namespace ostrelle::browser
