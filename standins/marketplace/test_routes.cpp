// The stand-in's routes for tests: configuring projects, reading the record, logging in directly.
#include <charconv>

#include <boost/json.hpp>

#include "standins/marketplace/embedded_pages.hpp"
#include "standins/marketplace/marketplace_standin.hpp"

namespace ostrelle::standins {
namespace {

// A 1x1 transparent GIF, the smallest image a browser waits for.
const std::string PIXEL_GIF("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21\xf9\x04\x01\x00\x00\x00\x00"
                            "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b",
                            43);

// Long enough for any test; a delay without a bound would outlive the test run.
constexpr int MAX_SLOW_MS = 10 * 60 * 1000;

}  // namespace

// Registers the addresses under /__standin/ beside the site's own. Page events go to the same
// recorder_ as bids and logins, so a test can wait for them in one place. login-as opens a session
// through session_response(), as the login form does, but adds no login attempt here.
void MarketplaceStandin::add_test_routes() {
    server_.route("POST", "/__standin/event", [this](const Request& request) {
        const auto body = request.json();
        // A field that is missing or not a string becomes an empty string, so an incomplete event
        // is still recorded instead of being refused.
        const auto field = [&](const char* name) {
            const auto* value = body.is_object() ? body.as_object().if_contains(name) : nullptr;
            return value && value->is_string() ? std::string(value->as_string()) : std::string();
        };
        recorder_.add_event({field("page"), field("name"), field("detail")});
        Response done;
        done.status = 204;
        return done;
    });

    server_.route("GET", "/__standin/hang", [](const Request&) { return Response::hang(); });

    server_.route("GET", "/__standin/ping", [](const Request&) { return Response::text("pong"); });

    server_.route("GET", "/__standin/slow", [](const Request& request) {
        const auto text = request.query_param("ms").value_or("0");
        int ms = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
        // Refuses trailing text such as "50ms", negative numbers and values above the bound; a
        // number too large for int is already an error from from_chars(). Without ms the default
        // "0" gives a delay of zero.
        if (error != std::errc() || end != text.data() + text.size() || ms < 0 || ms > MAX_SLOW_MS)
            return Response::text("ms must be a whole number of milliseconds up to 600000", 400);
        Response image;
        image.body = PIXEL_GIF;
        image.headers.emplace_back("Content-Type", "image/gif");
        // Keeps the browser from reusing a stored image, so loading the same address again meets
        // the delay again.
        image.headers.emplace_back("Cache-Control", "no-store");
        return image.with_delay(std::chrono::milliseconds(ms));
    });

    server_.route("GET", "/__standin/login-as", [this](const Request& request) {
        const auto user = request.query_param("user").value_or("");
        // An empty name is refused because a session needs a user to belong to.
        if (user.empty()) return Response::text("login-as needs ?user=<name>", 400);
        return session_response(user, request.query_param("next").value_or("/dashboard"));
    });

    server_.route("GET", "/__standin/site.js", [](const Request&) {
        auto script = Response::text(std::string(embedded_pages().at("site.js")));
        // Assigning replaces the whole header list, so nothing set by Response::text() can remain
        // beside the script's content type.
        script.headers = {{"Content-Type", "text/javascript; charset=utf-8"}};
        return script;
    });
}

}  // namespace ostrelle::standins
