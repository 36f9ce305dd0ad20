#pragma once
// One realm of a page's document where our scripts run: our own sandbox (where the
// in-page engine lives, out of the page scripts' reach) or the page's own realm. Every
// script we run goes through here, so arguments, results and the page's exceptions are
// handled one way.
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "browser/driver.hpp"
#include "runtime/async.hpp"

namespace ostrelle::browser {

class Session;

// A SyntaxError the page reported without our mark: for a source that evaluate wraps,
// one that did not parse (failures while it runs carry the mark).
class ScriptParseError : public DriverError {
public:
    using DriverError::DriverError;
};

// The document the engine was called in was replaced while the call ran (a navigation
// under a selector wait): the call may be made again in the new document.
class DocumentReplacedError : public DriverError {
public:
    using DriverError::DriverError;
};

class Realm {
public:
    enum class Kind { ours, page };

    Realm(std::shared_ptr<Session> session, std::string context, Kind kind);

    Session& session() const { return *session_; }
    const std::string& context() const { return context_; }
    // The target of a script command in this realm.
    boost::json::object target() const;

    // Calls a function with the arguments (local values or references) and gives the
    // remote value of its result, awaiting a promise. The page's exceptions become
    // DriverError (TimeoutError, StaleElementError, ... where our scripts mark them).
    // Without a time-out, the command time-out of the timings holds, here and below.
    task<boost::json::value> call_function(std::string function, boost::json::array arguments, milliseconds timeout);
    task<boost::json::value> call_function(std::string function, boost::json::array arguments);
    // A script (an expression, or a function source called without arguments, or
    // statements) as plain JSON data.
    task<boost::json::value> evaluate(std::string script);

    // Calls an operation of the in-page engine (our realm only), installing it first
    // where the document lacks it (documents that existed before the preload script).
    task<boost::json::value> call_engine(std::string operation, boost::json::array arguments, milliseconds timeout);
    task<boost::json::value> call_engine(std::string operation, boost::json::array arguments);
    // Calls function(engine, ...arguments), engine being the in-page engine itself, so
    // that a script of the caller's reads the page by the engine's own rules.
    task<boost::json::value> call_with_engine(std::string_view function, boost::json::array arguments,
                                              milliseconds timeout);
    task<boost::json::value> call_with_engine(std::string_view function, boost::json::array arguments);

    // The name of our sandbox in every document, for the preload script.
    static constexpr std::string_view SANDBOX = "ostrelle";

private:
    // script.callFunction or script.evaluate with the given parameters, awaiting a
    // promise; the result's remote value, or the page's exception thrown.
    task<boost::json::value> run_script(std::string method, boost::json::object params, milliseconds timeout);

    std::shared_ptr<Session> session_;
    std::string context_;
    Kind kind_;
};

}  // namespace ostrelle::browser
