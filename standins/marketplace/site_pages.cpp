// The stand-in's other pages: login, dashboard, payment and files.
#include <stdexcept>

#include <boost/algorithm/string/replace.hpp>
#include <fmt/format.h>

#include "standins/marketplace/embedded_pages.hpp"
#include "standins/marketplace/page_shell.hpp"
#include "standins/marketplace/pages.hpp"

namespace ostrelle::standins {

// Builds the login, dashboard and payment pages, and fills in the embedded HTML files that can
// replace a project page. The first three format a body and hand it to page_shell() with the
// variants. file_page() uses neither shell nor variants, so a file gets the site script only
// through its placeholder. Names, titles, keys and the next address are escaped before they are
// placed in the markup.
std::string login_page(const std::string& next, bool failed, const PageVariants& variants) {
    const auto error = failed ? R"(<div class="error-message">Incorrect username or password.</div>)" : "";
    const auto body = fmt::format(
        R"(<h1>Log in</h1>{}
<form method="post" action="/login">
<input type="hidden" name="next" value="{}">
<label>Username or email <input name="username" autocomplete="username" autofocus></label>
<label>Password <input type="password" name="password" autocomplete="current-password"></label>
<button type="submit" class="btn btn-primary">Log in</button>
</form>)",
        error, escape_html(next));
    return page_shell("Log in", body, variants);
}

std::string dashboard_page(const std::string& username, const PageVariants& variants) {
    const auto body = fmt::format(
        R"(<h1>Dashboard</h1>
<p>Welcome back, <span class="user-name">{}</span>.</p>
<p>Recommended: <a href="/projects/1">Data pipeline for project 1</a></p>)",
        escape_html(username));
    return page_shell("Dashboard", body, variants);
}

std::string payment_page(const ProjectConfig& project, const std::string& key, std::size_t bid,
                         const PageVariants& variants) {
    // The bid number is the index given by SiteRecorder::add_bid(), carried in the address so that
    // confirming marks that same bid as paid. Key 42 and bid 0 give /projects/42/payment?bid=0.
    const auto action = fmt::format("/projects/{}/payment?bid={}", escape_html(key), bid);
    const auto button = fmt::format(
        R"(<form method="post" action="{}"{}><button type="submit" class="btn btn-primary">Confirm and pay</button></form>)",
        action, variants.payment == "hidden_button_link" ? " hidden" : "");
    const auto link = fmt::format(R"(<a class="btn" href="/projects/{}/payment/confirm?bid={}">Confirm and pay</a>)",
                                  escape_html(key), bid);
    // The button posts to payment, while the link gets payment/confirm; handle_project() accepts
    // both. With "hidden_button_link" the hidden form comes first and only the link can be seen.
    // Any other value leaves controls empty, so the page offers no way to confirm.
    std::string controls;
    if (variants.payment == "button") controls = button;
    if (variants.payment == "link") controls = link;
    if (variants.payment == "hidden_button_link") controls = button + link;
    const auto body = fmt::format(R"(<h1>Confirm your upgrade</h1>
<p>SPONSORED upgrade for your bid on <q>{}</q>: $9.00 USD</p>
{})",
                                  escape_html(project.title), controls);
    return page_shell("Payment", body, variants, key);
}

std::string file_page(const std::string& name, const ProjectConfig& project, const std::string& key) {
    const auto& pages = embedded_pages();
    const auto found = pages.find(name + ".html");
    if (found == pages.end())
        throw std::invalid_argument(fmt::format("no page file \"{}.html\" in standins/marketplace/pages", name));
    // Works on a copy, since the replacements change the text in place and the embedded page must
    // keep its placeholders for the next request. Each replacement covers every occurrence, so a
    // file may use a placeholder several times or leave it out.
    std::string html(found->second);
    boost::algorithm::replace_all(html, "{{PROJECT_KEY}}", escape_html(key));
    boost::algorithm::replace_all(html, "{{PROJECT_ID}}", std::to_string(project.id));
    boost::algorithm::replace_all(html, "{{TITLE}}", escape_html(project.title));
    boost::algorithm::replace_all(html, "{{OWNER_ID}}", project.owner_id ? std::to_string(*project.owner_id) : "");
    boost::algorithm::replace_all(html, "{{SITE_SCRIPT}}", site_script_element());
    return html;
}

}  // namespace ostrelle::standins
