// The marketplace stand-in server: routes, sessions and what the pages recorded.
#include "standins/marketplace/marketplace_standin.hpp"

#include <ctime>
#include <stdexcept>

#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "standins/marketplace/page_variants.hpp"
#include "standins/marketplace/pages.hpp"

namespace ostrelle::standins {
namespace {

// Holds the site's configuration and sessions and builds the answers around a login. The setters
// try their input out first and store it under config_mutex_ only if nothing threw; the lookups
// copy entries out under the same mutex, so a page never works on an entry that is being replaced.
// login_redirect puts the wanted path into the next parameter of /login, and session_response
// takes such a path, checks it and sends the visitor there with a new session cookie.
std::string http_date(std::time_t when) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

// Only a path of this site may follow a login, so the login form cannot be used to
// send a person elsewhere.
std::string local_path_or_dashboard(const std::string& next) {
    // Browsers read "//host" as another site and treat a backslash like a slash, so "/\host" is
    // refused as well.
    const bool local = next.starts_with('/') && !next.starts_with("//") && next.find('\\') == std::string::npos;
    // Control characters could break the Location header. The bytes are taken as unsigned because
    // a signed char would make UTF-8 bytes negative and so smaller than 0x20.
    for (unsigned char c : next)
        if (c < 0x20 || c == 0x7f) return "/dashboard";
    return local ? next : "/dashboard";
}

}  // namespace

MarketplaceStandin::MarketplaceStandin(MarketplaceOptions options) : options_(std::move(options)) {
    add_site_routes();
    add_test_routes();
}

void MarketplaceStandin::start(unsigned short port) { server_.start(port); }

void MarketplaceStandin::stop() { server_.stop(); }

void MarketplaceStandin::set_project(ProjectConfig project) {
    // A scratch object: applying the variants, and building the page if one is named, makes a bad
    // configuration throw here, before the stored one is touched.
    PageVariants checked;
    apply_variants(checked, project.variants);
    if (!project.page.empty()) file_page(project.page, project, std::to_string(project.id));
    std::lock_guard lock(config_mutex_);
    // The slug entry must be the copy and come first, since the next line moves project away.
    if (!project.slug.empty()) projects_[project.slug] = project;
    projects_[std::to_string(project.id)] = std::move(project);
}

void MarketplaceStandin::set_page_variants(const std::string& path, std::vector<std::string> variants) {
    PageVariants checked;
    apply_variants(checked, variants);
    std::lock_guard lock(config_mutex_);
    page_variants_[path] = std::move(variants);
}

void MarketplaceStandin::serve_page(const std::string& path, std::string html) {
    server_.route("GET", path, [html = std::move(html)](const Request&) { return Response::html(html); });
}

std::string MarketplaceStandin::create_session(const std::string& username) { return sessions_.create(username); }

void MarketplaceStandin::expire_sessions() { sessions_.end_all(); }

std::optional<std::string> MarketplaceStandin::session_user(const Request& request) const {
    // An empty name still counts as logged in, so callers must test the optional and not the
    // string.
    if (!options_.require_login) return std::string();
    const auto token = request.cookie(SESSION_COOKIE);
    if (!token) return std::nullopt;
    return sessions_.user(*token);
}

Response MarketplaceStandin::login_redirect(const Request& request) const {
    boost::urls::url location("/login");
    location.params().append({"next", request.path});
    return Response::redirect(std::string(location.buffer()));
}

Response MarketplaceStandin::session_response(const std::string& username, const std::string& next) {
    const auto token = sessions_.create(username);
    const auto expires = http_date(std::time(nullptr) + SESSION_MAX_AGE_SECONDS);
    // 303 makes the browser fetch the next page with GET even after a posted form.
    return Response::redirect(local_path_or_dashboard(next), 303)
        .with_cookie(SESSION_COOKIE, token,
                     fmt::format("Max-Age={}; Expires={}; HttpOnly; SameSite=Lax", SESSION_MAX_AGE_SECONDS, expires));
}

ProjectConfig MarketplaceStandin::find_project(const std::string& key) const {
    std::lock_guard lock(config_mutex_);
    auto found = projects_.find(key);
    // An unknown key gets a default project that is not stored, so a later set_project still takes
    // effect.
    return found == projects_.end() ? default_project(key) : found->second;
}

std::vector<std::string> MarketplaceStandin::page_variants(const std::string& path) const {
    std::lock_guard lock(config_mutex_);
    auto found = page_variants_.find(path);
    return found == page_variants_.end() ? std::vector<std::string>() : found->second;
}

}  // namespace ostrelle::standins
