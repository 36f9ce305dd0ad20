#pragma once
// One top-level browsing context (a tab) as its events tell it: its frames, how its
// navigations ended, its requests in flight, its document's HTTP status; and what the
// driver does with it as a whole: navigate, wait for a load state, size its viewport.
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/json/object.hpp>

#include "browser/driver.hpp"
#include "browser/event_signal.hpp"
#include "browser/session.hpp"

namespace ostrelle::browser {

class Realm;

class BrowsingContext : public std::enable_shared_from_this<BrowsingContext> {
public:
    static std::shared_ptr<BrowsingContext> create(std::shared_ptr<Session> session, std::string id);

    const std::string& id() const { return id_; }
    const std::shared_ptr<Session>& session() const { return session_; }
    // Where our scripts run in its document, and the page's own realm.
    const std::shared_ptr<Realm>& our_realm() const { return ours_; }
    const std::shared_ptr<Realm>& page_realm() const { return page_realm_; }

    // Navigates and returns after the load event; TimeoutError when it does not come in
    // time, DriverError when the navigation fails or another one interrupts it.
    task<void> navigate(std::string url, milliseconds timeout);
    // "load", "domcontentloaded" or "networkidle" (no request in flight for the quiet
    // time of the timings); TimeoutError when the time passes first.
    task<void> wait_for_load_state(std::string state, milliseconds timeout);
    // The address now, after any redirects.
    task<std::string> url();
    // The HTTP status of the document of the last navigation, once its response has
    // completed; nullopt before that and for a document that came over no HTTP response.
    std::optional<int> document_status() const { return document_status_; }
    task<void> set_viewport(int width, int height);

    // The context is gone: Firefox closed it, or the session ended.
    void end();

private:
    enum class NavigationEnd { loaded, failed, aborted };

    BrowsingContext(std::shared_ptr<Session> session, std::string id);
    void handle_event(const std::string& method, const boost::json::object& params);
    bool holds(const std::string& context) const { return context == id_ || frames_.contains(context); }
    void note_request(const boost::json::object& params, bool finished);
    void note_document_response(const boost::json::object& params);
    void note_navigation_end(const boost::json::object& params, NavigationEnd end);
    // How the navigation with this id ended, once it has; nullopt at the deadline.
    task<std::optional<NavigationEnd>> navigation_end(const std::string& navigation, steady_clock::time_point deadline);
    // False when the deadline passes before no request has been in flight for the quiet time.
    task<bool> network_idle(steady_clock::time_point deadline);
    void check_usable() const;

    std::shared_ptr<Session> session_;
    std::string id_;
    std::shared_ptr<Realm> ours_;
    std::shared_ptr<Realm> page_realm_;
    Session::Subscription subscription_;
    std::set<std::string> frames_;
    std::set<std::string> in_flight_;
    steady_clock::time_point last_change_ = steady_clock::now();
    // The last navigation and the status its document's response gave.
    std::string navigation_;
    std::optional<int> document_status_;
    std::map<std::string, NavigationEnd> navigation_ends_;
    std::deque<std::string> navigation_order_;
    EventSignal changed_;
    bool ended_ = false;
};

}  // namespace ostrelle::browser
