#pragma once
// One Firefox and its BiDi session: the process, the link, the top-level contexts, and
// what the events tell about them (navigations, requests in flight, dialogs).
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "browser/bidi_connection.hpp"
#include "browser/driver.hpp"
#include "browser/event_signal.hpp"
#include "browser/firefox_process.hpp"

namespace ostrelle::browser {

// How a navigation ended, as its events told.
enum class NavigationEnd { loaded, failed, aborted };

// A SyntaxError the page reported without our mark: for a source that evaluate wraps,
// one that did not parse (failures while it runs carry the mark).
class ScriptParseError : public DriverError {
public:
    using DriverError::DriverError;
};

// Adds the time from its making to its end (a return or a failure) to a total.
class TimeAddedTo {
public:
    explicit TimeAddedTo(steady_clock::duration& total) : total_(total) {}
    TimeAddedTo(const TimeAddedTo&) = delete;
    TimeAddedTo& operator=(const TimeAddedTo&) = delete;
    ~TimeAddedTo() { total_ += steady_clock::now() - started_; }

private:
    steady_clock::duration& total_;
    steady_clock::time_point started_ = steady_clock::now();
};

class Session : public std::enable_shared_from_this<Session> {
public:
    static task<std::shared_ptr<Session>> open(std::filesystem::path executable, LaunchOptions options);
    ~Session();

    const DriverTimings& timings() const { return timings_; }
    // How many commands went to Firefox so far: each one is a round trip.
    std::uint64_t commands_sent() const { return commands_sent_; }
    // How long callers waited so far for pages to finish loading and for their network
    // to go quiet: the site's time, as against ours.
    steady_clock::duration load_waited() const { return load_waited_; }
    // Counts the time until the returned object ends as waiting for the site.
    [[nodiscard]] TimeAddedTo time_site_load() { return TimeAddedTo(load_waited_); }
    int browser_pid() const { return process_->pid(); }
    // How Firefox ended ("killed by signal 9, Killed") when it ended without being
    // closed through us; nullopt while it runs and after close.
    std::optional<std::string> unexpected_exit() const;

    // A command with the default time-out, or a given one.
    task<boost::json::object> command(std::string method, boost::json::object params);
    task<boost::json::object> command(std::string method, boost::json::object params, milliseconds timeout);

    // Calls a function in the given realm of the page (our sandbox unless said) and
    // gives the remote value of its result (awaiting a promise). Page exceptions and
    // protocol errors become DriverError.
    task<boost::json::value> call_function(const std::string& context, std::string function,
                                           boost::json::array arguments, milliseconds timeout,
                                           Realm realm = Realm::ours);
    // Evaluates an expression in the given realm the same way (script.evaluate, which
    // Firefox answers a little sooner than a function call).
    task<boost::json::value> evaluate_expression(const std::string& context, std::string expression,
                                                 milliseconds timeout, Realm realm = Realm::ours);
    // The target of a script command in the context's realm.
    static boost::json::object script_target(const std::string& context, Realm realm);
    // Calls an operation of the in-page engine, installing it first where the document
    // lacks it (documents that existed before the preload script).
    task<boost::json::value> call_engine(const std::string& context, std::string operation,
                                         boost::json::array arguments, milliseconds timeout);
    // Calls function(engine, ...arguments), engine being the in-page engine itself, so
    // that a script of the caller's reads the page by the engine's own rules.
    task<boost::json::value> call_with_engine(const std::string& context, std::string_view function,
                                              boost::json::array arguments, milliseconds timeout);

    std::vector<std::shared_ptr<Page>> pages();
    task<std::shared_ptr<Page>> new_page();
    void on_dialog(std::function<void(std::shared_ptr<Dialog>)> handler) { dialog_handler_ = std::move(handler); }

    // How the navigation with this id ended, once it has; waits until the deadline.
    task<std::optional<NavigationEnd>> navigation_end(const std::string& navigation, steady_clock::time_point deadline);
    // Waits until no request of the context has been in flight for the quiet period;
    // false when the deadline passes first.
    task<bool> network_idle(const std::string& context, steady_clock::time_point deadline);
    // The HTTP status of the document of the context's last navigation, once its
    // response has completed; nullopt before that and for a document that came over no
    // HTTP response.
    std::optional<int> document_status(const std::string& context) const;

    // Asks Firefox to exit and waits for it (killing it when it hangs).
    task<void> close();
    // Kills Firefox at once; for owners that go away without closing.
    void abandon();

private:
    struct NetworkState {
        std::set<std::string> in_flight;
        steady_clock::time_point last_change = steady_clock::now();
        // The context's last navigation and the status its document's response gave.
        std::string navigation;
        std::optional<int> document_status;
    };

    Session(std::shared_ptr<FirefoxProcess> process, std::shared_ptr<BidiConnection> connection, LaunchOptions options);
    task<void> start();
    // script.callFunction or script.evaluate with the given parameters, in the realm,
    // awaiting a promise; the result's remote value, or the page's exception thrown.
    task<boost::json::value> run_script(std::string method, boost::json::object params, const std::string& context,
                                        milliseconds timeout, Realm realm);
    void handle_event(const std::string& method, const boost::json::object& params);
    void browser_exited();
    void add_top_context(const std::string& id);
    std::string top_context_of(const std::string& id) const;
    void note_request(const boost::json::object& params, bool finished);
    void note_navigation_start(const boost::json::object& params);
    void note_document_response(const boost::json::object& params);
    void note_navigation_end(const boost::json::object& params, NavigationEnd end);
    task<void> set_viewport(std::string context);
    std::shared_ptr<Page> page_for(const std::string& context);

    std::shared_ptr<FirefoxProcess> process_;
    std::shared_ptr<BidiConnection> connection_;
    LaunchOptions options_;
    DriverTimings timings_;
    std::vector<std::string> top_contexts_;
    std::map<std::string, std::string> parent_of_;
    std::map<std::string, std::shared_ptr<Page>> pages_;
    std::map<std::string, NetworkState> network_;
    std::map<std::string, NavigationEnd> navigation_ends_;
    std::deque<std::string> navigation_order_;
    EventSignal changed_;
    std::function<void(std::shared_ptr<Dialog>)> dialog_handler_;
    std::uint64_t commands_sent_ = 0;
    steady_clock::duration load_waited_{};
    bool closing_ = false;
    bool closed_ = false;
};

}  // namespace ostrelle::browser
