#pragma once
// The marketplace web site as the bid worker's browser sees it, on loopback: login,
// dashboard, project pages with bid form, upgrades, chat and bids tab, payment page.
// What the pages send back is kept in a SiteRecord that tests read. Routes, variants
// and how to add a page: standins/marketplace/README.md.
//
//   MarketplaceStandin site;
//   auto project = default_project("7");
//   project.owner_id = 4242;
//   project.variants = {"popups", "payment=link"};
//   site.set_project(project);
//   site.start();
//   site.base_url();                     // "http://127.0.0.1:PORT"
//   ... drive the browser ...
//   site.wait_for_record([](const SiteRecord& r) { return !r.bids.empty(); }, 10s);
//   site.record().bids[0].amount;        // "149"
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "standins/common/http_server.hpp"
#include "standins/marketplace/project.hpp"
#include "standins/marketplace/sessions.hpp"
#include "standins/marketplace/site_record.hpp"

namespace ostrelle::standins {

struct MarketplaceOptions {
    // When set, only this username and password log in; otherwise any non-empty pair.
    std::optional<std::pair<std::string, std::string>> credentials;
    // When false, no page asks for a login and nothing redirects to /login.
    bool require_login = true;
};

class MarketplaceStandin {
public:
    static constexpr const char* SESSION_COOKIE = "fl_session";
    // Thirty days, so the login outlives browser restarts.
    static constexpr int SESSION_MAX_AGE_SECONDS = 30 * 24 * 3600;

    explicit MarketplaceStandin(MarketplaceOptions options = {});

    void start(unsigned short port = 0);
    void stop();
    std::string base_url() const { return server_.base_url(); }
    unsigned short port() const { return server_.port(); }

    // Shows project at /projects/<id> and, when it has one, /projects/<slug>. Throws
    // std::invalid_argument on an unknown variant or a missing page file.
    void set_project(ProjectConfig project);
    // Variants for a page outside the projects, e.g. "/login" or "/dashboard".
    void set_page_variants(const std::string& path, std::vector<std::string> variants);
    // Serves html as it stands at path (GET); the recording endpoints and
    // /__standin/site.js are there for it.
    void serve_page(const std::string& path, std::string html);

    // A logged-in session for a client that is not the browser; send it as the cookie
    // SESSION_COOKIE.
    std::string create_session(const std::string& username);
    // Every session ends, as when the marketplace logs everybody out.
    void expire_sessions();

    SiteRecord record() const { return recorder_.snapshot(); }
    bool wait_for_record(const std::function<bool(const SiteRecord&)>& until,
                         std::chrono::milliseconds timeout) const {
        return recorder_.wait_until(until, timeout);
    }
    // The server underneath: its request log, or routes of a test's own.
    HttpServer& server() { return server_; }

private:
    void add_site_routes();
    void add_test_routes();
    Response handle_project(const Request& request);
    // The logged-in user ("" when no login is required), or none.
    std::optional<std::string> session_user(const Request& request) const;
    Response login_redirect(const Request& request) const;
    Response session_response(const std::string& username, const std::string& next);
    ProjectConfig find_project(const std::string& key) const;
    std::vector<std::string> page_variants(const std::string& path) const;

    MarketplaceOptions options_;
    HttpServer server_;
    SessionStore sessions_;
    SiteRecorder recorder_;

    mutable std::mutex config_mutex_;
    std::map<std::string, ProjectConfig> projects_;  // by id and by slug
    std::map<std::string, std::vector<std::string>> page_variants_;
};

}  // namespace ostrelle::standins
