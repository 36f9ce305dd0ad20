#pragma once
// Our browser-automation driver: Firefox ESR spoken to directly over WebDriver BiDi.
// The selector language, the lookups and the visibility test run in the page (one
// embedded script); this side holds the Firefox process, the BiDi link, and the
// objects that mirror the protocol's contexts, elements and prompts.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "browser/timings.hpp"
#include "runtime/async.hpp"

namespace ostrelle::browser {

using std::chrono::milliseconds;

// Every failure of the driver: time-out, navigation error, malformed selector,
// closed page or browser, stale element, script exception.
class DriverError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TimeoutError : public DriverError {
public:
    using DriverError::DriverError;
};

// An element that no longer belongs to the page: its document was replaced, or it was
// taken out of the document. The page itself may be fine.
class StaleElementError : public DriverError {
public:
    using DriverError::DriverError;
};

// Firefox refused our session because another program had opened one first: something
// on this host reached the browser's control port (open to every local user) before us,
// and could read the profile's cookies. The launch ends Firefox.
class SessionTakenError : public DriverError {
public:
    using DriverError::DriverError;
};

class Session;          // the BiDi session; internal
class BrowsingContext;  // a tab as the protocol tells it; internal
class Realm;            // where our scripts run in a page: our sandbox or the page's realm; internal
class Page;

// What a browser's driver has done so far, for the benchmarks: the commands sent to
// Firefox (each a round trip), and the time spent waiting for the site (navigations
// and load states: the site's time, as against ours).
struct DriverFigures {
    std::uint64_t commands_sent = 0;
    steady_clock::duration site_waited{};
};

struct LaunchOptions {
    std::filesystem::path profile_dir;
    bool headless = true;
    int viewport_width = 1280;
    int viewport_height = 900;
    DriverTimings timings;
    // Variables set for Firefox over the environment it inherits, e.g. DISPLAY for a window.
    std::map<std::string, std::string> environment;
};

// A JavaScript dialog (alert, confirm, prompt, beforeunload) of a page.
class Dialog {
public:
    Dialog(std::shared_ptr<Session> session, std::string context_id, std::string type, std::string message);
    const std::string& type() const { return type_; }
    const std::string& message() const { return message_; }
    // The task keeps what it needs: it may run after the dialog object is gone.
    task<void> accept();

private:
    std::shared_ptr<Session> session_;
    std::string context_id_;
    std::string type_;
    std::string message_;
};

class JSHandle;

// A node of a page, held as a BiDi shared reference and read in our realm of the page.
// A reference that outlived its document fails as a stale element (StaleElementError).
class Element {
public:
    Element(std::shared_ptr<Realm> realm, boost::json::value reference);

    task<bool> is_visible() const;
    // Scrolls into view, waits until the element can take the click, clicks its
    // centre click_count times (3 selects the whole content of a text field).
    task<void> click(int click_count = 1) const;
    // Replaces the whole value of an input, text area or editable element; the page
    // sees beforeinput/input/change as for typing.
    task<void> fill(std::string text) const;
    task<void> press(std::string key) const;
    task<std::string> inner_text() const;
    task<std::string> text_content() const;
    task<std::optional<Element>> query_selector(std::string selector) const;
    task<std::vector<Element>> query_selector_all(std::string selector) const;
    // Runs a function (source text such as "el => el.parentElement") with the element
    // as its argument.
    task<boost::json::value> evaluate(std::string function) const;
    task<JSHandle> evaluate_handle(std::string function) const;
    task<void> scroll_into_view_if_needed() const;

    const boost::json::value& reference() const { return reference_; }

private:
    std::shared_ptr<Realm> realm_;
    boost::json::value reference_;
};

// The result of evaluate_handle: an element, or any other value.
class JSHandle {
public:
    JSHandle(std::shared_ptr<Realm> realm, boost::json::value remote_value);
    std::optional<Element> as_element() const;

private:
    std::shared_ptr<Realm> realm_;
    boost::json::value remote_value_;
};

// One top-level browsing context (a tab).
class Page {
public:
    explicit Page(std::shared_ptr<BrowsingContext> context);

    const std::string& context_id() const;
    // Returns after the load event; fails on time-out (TimeoutError) or navigation error.
    task<void> go_to(std::string url, milliseconds timeout);
    // "load", "domcontentloaded" or "networkidle" (no request in flight for 500 ms).
    task<void> wait_for_load_state(std::string state, milliseconds timeout);
    // The page's address now, after any redirects.
    task<std::string> url();
    // The HTTP status that the document of the page's last navigation answered with (a
    // redirect's target's, after redirects), so that an error page (404, 500) tells from
    // the page it stands in for. Known once that document's response has completed,
    // which is at the latest when the network has gone idle after the load; nullopt
    // before, and for a document that came over no HTTP response (about:blank, data:,
    // a failed navigation). Read from the events that arrive anyway: no round trip.
    std::optional<int> document_status() const;
    // Waits until a matching element is attached and visible; TimeoutError when the
    // time-out passes, DriverError at once on a malformed selector.
    task<Element> wait_for_selector(std::string selector, milliseconds timeout);
    // The in-page engine that the two calls below hand to a function of the caller's
    // (it runs in our realm; each entry reads the page by the same rules as the lookups):
    //   engine.query(root, selector)     the first match within root (null: the
    //                                    document), or null; malformed selectors throw
    //   engine.queryAll(root, selector)  every match within root, in the lookups' order
    //   engine.isVisible(element)        the visibility test of waits and clicks
    //   engine.innerText(element)        the text as rendered (textContent for nodes
    //                                    that render none)
    // Its other entries serve the driver itself and may change.
    //
    // Calls function(engine, argument) in the page and gives the element it returns;
    // nullopt for any other result. One round trip for a search that would take several
    // lookups and reads.
    task<std::optional<Element>> find_with_engine(std::string function, boost::json::value argument = nullptr);
    task<std::optional<Element>> query_selector(std::string selector);
    task<std::vector<Element>> query_selector_all(std::string selector);
    // Runs a script (an expression, or a function source called without arguments)
    // and gives its result as plain JSON data. It runs in our own sandbox: it sees the
    // page's document, never the page's scripts' globals or their changes to built-ins.
    task<boost::json::value> evaluate(std::string script);
    // The same in the page's own realm, for a script that must meet the page's scripts
    // (their globals, their replaced built-ins): nothing of ours runs there otherwise.
    task<boost::json::value> evaluate_in_page_realm(std::string script);
    // Calls function(engine, elements, argument) in the page, engine as above, and gives
    // the result as plain JSON data: one round trip for work over many elements.
    // Fails as a whole when an element no longer belongs to the current document.
    task<boost::json::value> evaluate_with_engine(std::string function, const std::vector<Element>& elements,
                                                  boost::json::value argument = nullptr);
    // PNG of the whole scrollable page.
    task<void> screenshot(std::filesystem::path path);

    // What the driver has done on this page's browser so far.
    DriverFigures figures() const;

    // The protocol's object behind the page, for the driver's own code and its tests.
    const std::shared_ptr<BrowsingContext>& browsing_context() const { return context_; }

private:
    std::shared_ptr<BrowsingContext> context_;
};

// One Firefox on one profile directory, with its pages. Dropped without close, it ends
// Firefox at once.
class Browser {
public:
    class State;  // the process, the session and the contexts; internal

    explicit Browser(std::shared_ptr<State> state);
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // The open pages in order.
    std::vector<std::shared_ptr<Page>> pages() const;
    task<std::shared_ptr<Page>> new_page();
    // Called on the loop for every dialog of any page of the browser.
    void on_dialog(std::function<void(std::shared_ptr<Dialog>)> handler);
    // Firefox exits; the profile stays on disk.
    task<void> close();
    // The operating-system process id of the Firefox main process.
    int browser_pid() const;
    // How Firefox ended ("killed by signal 9, Killed") when it ended without being
    // closed through us; nullopt while it runs and after close.
    std::optional<std::string> unexpected_exit() const;
    DriverFigures figures() const;

private:
    std::shared_ptr<State> state_;
};

class Driver {
public:
    // The Firefox executable: $FIREFOX_BIN, else firefox-esr, else firefox on PATH;
    // DriverError naming what is missing.
    static std::filesystem::path firefox_executable();
    // A driver of the Firefox executable.
    static task<std::unique_ptr<Driver>> start();
    // Starts Firefox on the profile directory of the options, which it keeps between runs.
    task<std::unique_ptr<Browser>> launch_persistent_context(LaunchOptions options);
    task<void> stop();

private:
    std::filesystem::path firefox_;
};

}  // namespace ostrelle::browser
