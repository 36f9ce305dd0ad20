// The stand-in's site routes: login, dashboard, project pages, bids and payments.
#include <charconv>
#include <stdexcept>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "standins/marketplace/marketplace_standin.hpp"
#include "standins/marketplace/page_variants.hpp"
#include "standins/marketplace/pages.hpp"

namespace ostrelle::standins {
namespace {

// Answers the site's own addresses. add_site_routes() registers the handlers, and everything below
// /projects/ goes to handle_project(), which splits the path into key and action, requires a
// session and then chooses by action and method. Logins, bids, payments and messages end in
// recorder_; the index of a recorded bid links the bid form, the payment page and the
// confirmation. Page variants are worked out per request from configuration and address.
constexpr std::string_view PROJECTS = "/projects/";

// Configured variants first, then those of the address (?variant=a,b&variant=c).
PageVariants variants_for(const std::vector<std::string>& configured, const Request& request) {
    PageVariants variants;
    apply_variants(variants, configured);
    for (const auto& [name, value] : request.query)
        if (name == "variant") apply_variants(variants, split_variant_list(value));
    return variants;
}

// Turns a bad variant in the address into a 400 that names it.
template <class Body>
Response answer_or_bad_request(Body&& body) {
    try {
        // Only std::invalid_argument becomes a 400; other exceptions pass through to the caller.
        // This also covers file_page() when a project names a page file that does not exist.
        return body();
    } catch (const std::invalid_argument& error) {
        return Response::text(error.what(), 400);
    }
}

std::optional<std::size_t> bid_index(const Request& request) {
    const auto text = request.query_param("bid");
    if (!text) return std::nullopt;
    std::size_t index = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), index);
    // The whole value must be a number that fits: "3x", "-1" and an empty value give nullopt, just
    // like a missing bid. Whether a bid with that index exists is decided later, by mark_paid().
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return index;
}

std::string after_bid_address(const std::string& key) { return fmt::format("/projects/{}?after=bid", key); }

}  // namespace

void MarketplaceStandin::add_site_routes() {
    server_.route("GET", "/", [](const Request&) { return Response::redirect("/dashboard"); });

    server_.route("GET", "/login", [this](const Request& request) {
        return answer_or_bad_request([&] {
            const auto variants = variants_for(page_variants("/login"), request);
            return Response::html(login_page(request.query_param("next").value_or("/dashboard"), false, variants));
        });
    });

    server_.route("POST", "/login", [this](const Request& request) {
        const auto username = request.form_field("username").value_or("");
        const auto password = request.form_field("password").value_or("");
        const auto next = request.form_field("next").value_or("/dashboard");
        // With configured credentials both name and password must match exactly; without them any
        // pair of non-empty values is accepted.
        const bool accepted = options_.credentials
                                  ? *options_.credentials == std::make_pair(username, password)
                                  : !username.empty() && !password.empty();
        // Recorded before the result is acted on, so refused attempts appear in the record too.
        // The password is not kept.
        recorder_.add_login({username, accepted});
        if (!accepted) {
            // The page after a refused login uses default variants, whatever is configured for
            // /login. It carries next along, so a second try can still lead to the page first
            // asked for.
            PageVariants plain;
            return Response::html(login_page(next, true, plain), 401);
        }
        return session_response(username, next);
    });

    server_.route("GET", "/logout", [this](const Request& request) {
        // Ends the session on the server, and Max-Age=0 makes the browser drop its cookie. A
        // request without the cookie gets the same redirect.
        if (auto token = request.cookie(SESSION_COOKIE)) sessions_.end(*token);
        return Response::redirect("/login").with_cookie(SESSION_COOKIE, "", "Max-Age=0");
    });

    server_.route("GET", "/dashboard", [this](const Request& request) {
        const auto user = session_user(request);
        // Checked before the variants are read, so a visitor without a session is sent to the
        // login even if the address names a bad variant.
        if (!user) return login_redirect(request);
        return answer_or_bad_request([&] {
            return Response::html(dashboard_page(*user, variants_for(page_variants("/dashboard"), request)));
        });
    });

    server_.route_prefix("*", std::string(PROJECTS), [this](const Request& request) { return handle_project(request); });
}

Response MarketplaceStandin::handle_project(const Request& request) {
    const auto rest = request.path.substr(PROJECTS.size());
    const auto slash = rest.find('/');
    // Only the first slash splits: /projects/42/payment/confirm gives key "42" and action
    // "payment/confirm". Without a slash, find() returns npos, so substr() takes the whole rest as
    // the key and the action stays empty.
    const auto key = rest.substr(0, slash);
    const auto action = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    if (key.empty()) return Response::text("No project named in the address", 404);

    const auto user = session_user(request);
    if (!user) {
        // A script that posts a message gets a JSON 401 it can read; a redirect would lead it to
        // the HTML of the login page.
        if (action == "messages") return Response::json({{"error", "not logged in"}}, 401);
        return login_redirect(request);
    }
    const auto project = find_project(key);

    return answer_or_bad_request([&]() -> Response {
        // Read for every action, so an address with a bad variant is answered with 400 before a
        // bid, payment or message is recorded.
        const auto variants = variants_for(project.variants, request);

        if (action.empty() && request.method == "GET") {
            // A page file replaces the built page completely, so neither after=bid nor the
            // variants change what it shows.
            if (!project.page.empty()) return Response::html(file_page(project.page, project, key));
            const bool after_bid = request.query_param("after") == "bid";
            return Response::html(project_page(project, key, after_bid, variants));
        }

        if (action == "bid" && request.method == "POST") {
            BidSubmission bid;
            bid.project = key;
            bid.user = *user;
            bid.amount = request.form_field("bidAmount").value_or("");
            bid.period = request.form_field("bidPeriod").value_or("");
            bid.description = request.form_field("bidDescription").value_or("");
            bid.milestone = request.form_field("milestone").value_or("");
            bid.sponsored = request.form_field("upgrade_sponsored") == "on";
            bid.fields = request.form();
            // Worked out before bid is moved into the recorder, after which its contents must not
            // be relied on. Only a sponsored bid goes on to payment, and not even that one when
            // the payment variant is "none".
            const bool pays = bid.sponsored && variants.payment != "none";
            const auto index = recorder_.add_bid(std::move(bid));
            // Status 303 makes the browser follow with a GET, so reloading the next page does not
            // send the bid again. The first bid on this site, for key 42, leads to
            // /projects/42/payment?bid=0.
            if (pays) return Response::redirect(fmt::format("/projects/{}/payment?bid={}", key, index), 303);
            return Response::redirect(after_bid_address(key), 303);
        }

        if (action == "payment" && request.method == "GET") {
            const auto index = bid_index(request);
            if (!index) return Response::text("The payment page needs ?bid=<number>", 400);
            return Response::html(payment_page(project, key, *index, variants));
        }

        const bool confirm_by_button = action == "payment" && request.method == "POST";
        const bool confirm_by_link = action == "payment/confirm" && request.method == "GET";
        if (confirm_by_button || confirm_by_link) {
            const auto index = bid_index(request);
            // The missing index is tested first, so *index is read only when there is one.
            // Confirming the same bid twice succeeds both times, as paid is simply set again.
            if (!index || !recorder_.mark_paid(*index))
                return Response::text("There is no such bid to pay for on this site", 404);
            return Response::redirect(after_bid_address(key), 303);
        }

        if (action == "messages" && request.method == "POST") {
            const auto body = request.json();
            // A body that is no object and an object without "text" both leave the pointer null,
            // so the next test covers these and a text of another type with one 400.
            const auto* text = body.is_object() ? body.as_object().if_contains("text") : nullptr;
            if (!text || !text->is_string()) return Response::json({{"error", "the message needs a text"}}, 400);
            recorder_.add_message({key, *user, std::string(text->as_string())});
            return Response::json({{"ok", true}}, 201);
        }

        // Also reached by a known action with the wrong method, such as GET /projects/42/bid.
        return Response::text(fmt::format("No page {} {}", request.method, request.path), 404);
    });
}

}  // namespace ostrelle::standins
