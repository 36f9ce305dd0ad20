// The frame of every stand-in page: head, style, header links, site script, page-wide variants.
#include "standins/marketplace/page_shell.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "standins/marketplace/embedded_pages.hpp"
#include "standins/marketplace/pages.hpp"

namespace ostrelle::standins {
namespace {

// Builds a complete HTML page around a body made elsewhere. page_shell turns the page-wide
// variants into markup: attributes on the body element for the site script to read, pop-ups,
// network activity, and an extra script. The scripts are copied inline from the embedded pages, so
// they need no request of their own and run while the page is being parsed.
constexpr std::string_view STYLE = R"(<style>
body { font-family: sans-serif; margin: 0; color: #222; }
.site-header { background: #0e1724; padding: 10px 20px; }
.site-header a { color: #fff; margin-right: 16px; text-decoration: none; }
main { max-width: 700px; margin: 20px auto; }
label { display: block; margin: 12px 0; }
input, textarea { display: block; width: 100%; box-sizing: border-box; padding: 6px; }
textarea { min-height: 120px; }
.TabsContainer a { margin-right: 16px; }
.TabsContainer a.active { font-weight: bold; }
.BitsListItem { border: 1px solid #ccc; padding: 8px; margin: 8px 0; cursor: pointer; }
.BitsListItem.selected { border-color: #139ff0; background: #eef8ff; }
.BidItem { border-bottom: 1px solid #eee; padding: 8px 0; }
.popups { position: fixed; top: 60px; right: 8px; width: 240px; }
.popups > div { background: #fff; border: 1px solid #999; padding: 8px; margin-bottom: 8px; }
.error-message { color: #b00; border: 1px solid #b00; padding: 8px; }
</style>)";

std::string script_element(std::string_view file) {
    const auto& pages = embedded_pages();
    const auto script = pages.find(file);
    // The files are built into the binary, so a missing one is a mistake in the program and not
    // bad input, hence logic_error.
    if (script == pages.end()) throw std::logic_error(fmt::format("{} is missing from the embedded pages", file));
    // The text goes in as it is, so an embedded script must not contain a closing script tag,
    // which would end the element early.
    return fmt::format("<script>{}</script>", script->second);
}

std::string popups_html(const PageVariants& variants) {
    std::string html = R"(<div class="popups">)";
    // The decoy comes first in the markup, so a driver that takes the first .popup-close without
    // checking visibility gets the hidden one. It appears only together with popups, as this
    // function is not called otherwise.
    if (variants.hidden_decoys) {
        html += R"(<div hidden data-popup="decoy"><button type="button" class="popup-close" data-decoy="popup">x</button></div>)";
    }
    // Each pop-up closes through a different kind of control: a plain button, a span, or a button
    // known only by its aria-label. The data-dismiss value tells which control was used.
    html += R"(<div class="cookie-consent" data-popup="cookie-consent">We use cookies to improve the site.)"
            R"( <button type="button" data-dismiss="accept">Accept</button></div>)"
            R"(<div class="modal" data-popup="modal"><span class="close" data-dismiss="close">&times;</span>)"
            R"(<p>New: faster payouts.</p><button type="button" class="btn btn-primary" data-dismiss="primary">Got it</button></div>)"
            R"(<div class="promo" data-popup="promo"><span class="popup-close" data-dismiss="x">&times;</span>)"
            R"(<p>Try the premium plan free.</p></div>)"
            R"(<div class="tour" data-popup="tour"><button type="button" aria-label="Close" data-dismiss="aria">&times;</button>)"
            R"(<p>Take the tour of your new dashboard.</p></div>)"
            R"(<div class="survey" data-popup="survey"><p>Tell us how we are doing?</p>)"
            R"(<button type="button" data-dismiss="no-thanks">No thanks</button></div>)";
    return html + "</div>";
}

std::string network_html(const PageVariants& variants) {
    std::string html;
    // An image holds back the load event until it arrives; the fetch calls below do not, they only
    // keep the network from falling idle.
    if (variants.slow_load_ms > 0)
        html += fmt::format(R"(<img src="/__standin/slow?ms={}" alt="" width="1" height="1">)", variants.slow_load_ms);
    if (variants.busy_network) html += R"(<script>fetch("/__standin/hang");</script>)";
    // One request every 250 ms is four a second, so a wait for half a second of network silence
    // does not end while the pings go on.
    if (variants.polling)
        html += R"(<script>setInterval(function () { fetch("/__standin/ping"); }, 250);</script>)";
    return html;
}

}  // namespace

std::string site_script_element() { return script_element("site.js"); }

std::string page_shell(const std::string& title, const std::string& body, const PageVariants& variants,
                       const std::string& project_key) {
    std::string body_attributes;
    // The key is escaped because it can be any text; load_dialog is not, since apply_variants lets
    // through only "alert" and "confirm".
    if (!project_key.empty()) body_attributes += fmt::format(R"( data-project="{}")", escape_html(project_key));
    if (!variants.load_dialog.empty()) body_attributes += fmt::format(R"( data-load-dialog="{}")", variants.load_dialog);
    // The meddling script comes after the site's own, which keeps what it took first;
    // both run before the page loads, so before the driver's first look at it.
    const std::string meddling = variants.hostile_realm ? script_element("hostile_realm.js") : "";
    // The title is escaped but body is inserted as it stands, so callers must escape what they put
    // into it. STYLE is passed as an argument because its braces would be read as format fields
    // inside the format string.
    return fmt::format(
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>{} | Freelancer</title>{}</head>\n"
        "<body{}>\n<header class=\"site-header\"><a href=\"/dashboard\">Dashboard</a>"
        "</header>\n<main>\n{}\n</main>\n{}{}{}{}\n</body></html>\n",
        escape_html(title), STYLE, body_attributes, body, variants.popups ? popups_html(variants) : "",
        network_html(variants), site_script_element(), meddling);
}

}  // namespace ostrelle::standins
