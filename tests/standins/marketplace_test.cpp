// Tests of the marketplace stand-in's routes and pages.
#include <chrono>

#include <gtest/gtest.h>

#include "standins/marketplace/marketplace_standin.hpp"
#include "tests/standins/loopback_client.hpp"

namespace ostrelle::standins {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::fetch;
using testing::get;
using testing::post_form;

// Plays a browser's part against a running MarketplaceStandin: it logs in, opens pages and posts
// forms, then checks the replies and what site.record() kept. The session token travels as a
// cookie, which session_from() takes out of a login's answer and with_session() puts into the next
// request's headers. Redirects are not followed, so a test checks the Location and sends the next
// request itself. Pages are checked by fragments through contains(), which leaves the rest of
// their markup free to change.
bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The session cookie's value from a Set-Cookie answer.
std::string session_from(const testing::Reply& reply) {
    for (const auto& cookie : reply.all_headers("set-cookie")) {
        // The equals sign is part of the prefix, so a cookie whose longer name merely starts the
        // same way does not match.
        const std::string prefix = std::string(MarketplaceStandin::SESSION_COOKIE) + "=";
        // Takes what lies between the prefix and the first semicolon, so a value abc followed by
        // "; Path=/" gives abc. Without a semicolon the computed length is far too large, and
        // substr stops at the end of the string.
        if (cookie.starts_with(prefix)) return cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
    }
    // Empty means that the answer set no session cookie; the test of refused log-ins relies on
    // this.
    return {};
}

Fields with_session(const std::string& token) {
    return {{"Cookie", std::string(MarketplaceStandin::SESSION_COOKIE) + "=" + token}};
}

// GoogleTest builds a new fixture for each test, so each has its own site and record. That is why
// a test can expect its first bid to be number 0.
class MarketplaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        site.start();
        // Gives the test a logged-in user without posting the login form. Recorded bids and
        // messages are later expected to carry this name.
        session = with_session(site.create_session("alice"));
    }

    MarketplaceStandin site;
    Fields session;
};

TEST_F(MarketplaceTest, LoginSetsAPersistentCookieThatOpensTheDashboard) {
    auto before = get(site.port(), "/dashboard");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->status, 302u);
    EXPECT_TRUE(contains(before->header("location").value_or(""), "login")) << *before->header("location");

    auto login = post_form(site.port(), "/login", {{"username", "bob"}, {"password", "secret"}, {"next", "/dashboard"}});
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 303u);
    EXPECT_EQ(login->header("location"), "/dashboard");
    const auto cookie = login->header("set-cookie").value_or("");
    // Max-Age counts seconds: 2592000 is 30 days. A cookie with neither Max-Age nor Expires would
    // end with the browser session.
    EXPECT_TRUE(contains(cookie, "Max-Age=2592000")) << cookie;
    EXPECT_TRUE(contains(cookie, "Expires=")) << cookie;
    EXPECT_TRUE(contains(cookie, "Path=/")) << cookie;

    auto dashboard = get(site.port(), "/dashboard", with_session(session_from(*login)));
    ASSERT_TRUE(dashboard);
    EXPECT_EQ(dashboard->status, 200u);
    EXPECT_TRUE(contains(dashboard->body, "Welcome back, <span class=\"user-name\">bob</span>"));

    // The same cookie is sent again below. Its Max-Age has not run out, so the redirect shows that
    // the site itself decides whether a session still counts.
    site.expire_sessions();
    auto expired = get(site.port(), "/dashboard", with_session(session_from(*login)));
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->status, 302u);
}

TEST(Marketplace, LoginAcceptsAnyNonEmptyPairOrOnlyTheConfiguredOne) {
    struct Case {
        std::optional<std::pair<std::string, std::string>> credentials;
        std::string username, password;
        bool accepted;
    };
    const std::pair<std::string, std::string> configured{"worker", "pa ss&word"};
    // Without configured credentials a name and a password are both required, but their values are
    // free. With them, both must match. The blank and the & in the password also show that the
    // form is decoded before the comparison.
    const Case cases[] = {
        {std::nullopt, "anyone", "x", true},
        {std::nullopt, "", "x", false},
        {std::nullopt, "anyone", "", false},
        {configured, "worker", "pa ss&word", true},
        {configured, "worker", "wrong", false},
        {configured, "other", "pa ss&word", false},
    };
    for (const auto& c : cases) {
        // A new site for each case keeps the record to the single log-in that is checked below.
        MarketplaceStandin site(MarketplaceOptions{c.credentials, true});
        site.start();
        auto reply = post_form(site.port(), "/login", {{"username", c.username}, {"password", c.password}});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.accepted ? 303u : 401u) << c.username << "/" << c.password;
        EXPECT_EQ(session_from(*reply).empty(), !c.accepted);
        if (!c.accepted) {
            EXPECT_TRUE(contains(reply->body, "class=\"error-message\""));
        }
        const auto record = site.record();
        // Refused attempts are recorded too, marked as not accepted.
        ASSERT_EQ(record.logins.size(), 1u);
        EXPECT_EQ(record.logins[0].username, c.username);
        EXPECT_EQ(record.logins[0].accepted, c.accepted);
    }
}

TEST_F(MarketplaceTest, LoginOnlyReturnsToPathsOfThisSite) {
    const std::pair<std::string, std::string> cases[] = {
        {"/projects/7", "/projects/7"},
        {"", "/dashboard"},
        {"//elsewhere.example/x", "/dashboard"},
        {"https://elsewhere.example/", "/dashboard"},
        {"/\\elsewhere.example", "/dashboard"},
        {"/a\r\nSet-Cookie: x=1", "/dashboard"},
    };
    for (const auto& [next, expected] : cases) {
        auto reply = post_form(site.port(), "/login", {{"username", "a"}, {"password", "b"}, {"next", next}});
        ASSERT_TRUE(reply) << next;
        EXPECT_EQ(reply->header("location"), expected) << next;
    }
}

TEST_F(MarketplaceTest, ProjectPagesNeedASessionAndShowTitleOwnerAndForm) {
    ProjectConfig project = default_project("42");
    project.slug = "parser-for-invoices";
    // The title holds characters that HTML reserves, so the heading is right only if the page
    // escapes them.
    project.title = "Parser for <invoices> & receipts";
    project.owner_id = 4242;
    site.set_project(project);

    // The same project must open by its id and by its slug.
    for (const auto* path : {"/projects/42", "/projects/parser-for-invoices"}) {
        auto anonymous = get(site.port(), path);
        ASSERT_TRUE(anonymous);
        EXPECT_EQ(anonymous->status, 302u) << path;
        EXPECT_TRUE(contains(anonymous->header("location").value_or(""), "login")) << path;

        auto page = get(site.port(), path, session);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200u);
        EXPECT_TRUE(contains(page->body, "<h1>Parser for &lt;invoices&gt; &amp; receipts</h1>")) << path;
        EXPECT_TRUE(contains(page->body, R"("owner_id": 4242)"));
        EXPECT_TRUE(contains(page->body, R"(name="bidAmount")"));
        EXPECT_TRUE(contains(page->body, R"(<div class="BitsListItemHeader">SPONSORED</div>)"));
        EXPECT_TRUE(contains(page->body, R"(<div class="BidItem">)"));
    }

    // Project 9 was never set up, yet it gets a page with an owner id.
    auto generated = get(site.port(), "/projects/9", session);
    ASSERT_TRUE(generated);
    EXPECT_TRUE(contains(generated->body, R"("owner_id": 500009)"));
    auto without_owner = get(site.port(), "/projects/9?variant=no_owner_id", session);
    ASSERT_TRUE(without_owner);
    // Looks for the key rather than the number, so a page with an empty or null owner_id would
    // fail too.
    EXPECT_FALSE(contains(without_owner->body, "owner_id"));
}

TEST_F(MarketplaceTest, SponsoredBidGoesThroughPaymentAndIsRecordedAsPaid) {
    // The description carries a non-ASCII dash and a newline to show that text reaches the record
    // unchanged. A ticked upgrade is sent as "on", and an empty value stands for one left
    // unticked.
    auto submitted = post_form(site.port(), "/projects/7/bid",
                               {{"bidAmount", "149"},
                                {"bidPeriod", "1"},
                                {"bidDescription", "Hello — I can do this.\nThanks"},
                                {"milestone", "First version"},
                                {"upgrade_sponsored", "on"},
                                {"upgrade_highlight", ""}},
                               session);
    ASSERT_TRUE(submitted);
    EXPECT_EQ(submitted->status, 303u);
    const auto payment_address = submitted->header("location").value_or("");
    // The number in the address is the bid's position in the record: 0 for the first, read below
    // with at(0).
    EXPECT_EQ(payment_address, "/projects/7/payment?bid=0");

    auto payment = get(site.port(), payment_address, session);
    ASSERT_TRUE(payment);
    EXPECT_TRUE(contains(payment->body, "Confirm and pay"));
    // A copy taken before the payment is confirmed. Opening the payment page has not marked the
    // bid as paid; only the POST below does.
    auto unpaid = site.record().bids.at(0);
    EXPECT_EQ(unpaid.project, "7");
    EXPECT_EQ(unpaid.user, "alice");
    EXPECT_EQ(unpaid.amount, "149");
    EXPECT_EQ(unpaid.period, "1");
    EXPECT_EQ(unpaid.description, "Hello — I can do this.\nThanks");
    EXPECT_EQ(unpaid.milestone, "First version");
    EXPECT_TRUE(unpaid.sponsored);
    EXPECT_FALSE(unpaid.paid);

    // Confirming is a POST without a body to the address the payment page was opened from, so the
    // bid is named by the query alone.
    auto confirmed = fetch(site.port(), Call{"POST", payment_address, "", "", session});
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(confirmed->status, 303u);
    EXPECT_EQ(confirmed->header("location"), "/projects/7?after=bid");
    EXPECT_TRUE(site.record().bids.at(0).paid);

    auto after = get(site.port(), "/projects/7?after=bid", session);
    ASSERT_TRUE(after);
    EXPECT_TRUE(contains(after->body, "<p>Bid placed</p>"));
    // The result page must drop the form, or a program could take it for a page that still accepts
    // a bid.
    EXPECT_FALSE(contains(after->body, "bidAmount"));

    // Just one bid exists, so number 5 names nothing and is answered 404.
    auto no_such_bid = fetch(site.port(), Call{"POST", "/projects/7/payment?bid=5", "", "", session});
    ASSERT_TRUE(no_such_bid);
    EXPECT_EQ(no_such_bid->status, 404u);
}

TEST_F(MarketplaceTest, BidWithoutPaymentGoesStraightToTheResult) {
    struct Case {
        std::string target;
        bool sponsored;
    };
    // The first bid needs no payment because it is not sponsored. The second is sponsored, but its
    // variant turns payment off. The query splits at the first equals sign, which leaves
    // payment=none as the value of variant.
    const Case cases[] = {
        {"/projects/7/bid", false},
        {"/projects/7/bid?variant=payment=none", true},
    };
    for (const auto& c : cases) {
        auto reply = post_form(site.port(), c.target,
                               {{"bidAmount", "10"}, {"upgrade_sponsored", c.sponsored ? "on" : ""}}, session);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->header("location"), "/projects/7?after=bid") << c.target;
        // back() is the bid just posted, since new bids go to the end of the record.
        EXPECT_EQ(site.record().bids.back().sponsored, c.sponsored);
        EXPECT_FALSE(site.record().bids.back().paid);
    }

    auto anonymous = post_form(site.port(), "/projects/7/bid", {{"bidAmount", "10"}});
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->status, 302u);
    // The loop placed two bids; a third entry would mean that the anonymous one was kept.
    EXPECT_EQ(site.record().bids.size(), 2u) << "a bid without a session must not be recorded";
}

TEST_F(MarketplaceTest, ChatMessagesAreRecordedOnlyWithASession) {
    auto sent = fetch(site.port(), Call{"POST", "/projects/7/messages", R"({"text":"Hi there — ¿listo?"})",
                                        "application/json", session});
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, 201u);

    auto anonymous =
        fetch(site.port(), Call{"POST", "/projects/7/messages", R"({"text":"nope"})", "application/json", {}});
    ASSERT_TRUE(anonymous);
    // A message without a session is answered 401, where the bid form and the pages redirect to
    // the login with 302.
    EXPECT_EQ(anonymous->status, 401u);

    // This request has a valid session, so the 400 can only come from the body, which is not JSON.
    auto broken = fetch(site.port(), Call{"POST", "/projects/7/messages", "not json", "application/json", session});
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->status, 400u);

    const auto record = site.record();
    // One entry after three attempts: neither the anonymous message nor the unreadable one was
    // kept.
    ASSERT_EQ(record.messages.size(), 1u);
    EXPECT_EQ(record.messages[0].project, "7");
    EXPECT_EQ(record.messages[0].user, "alice");
    EXPECT_EQ(record.messages[0].text, "Hi there — ¿listo?");
}

TEST_F(MarketplaceTest, VariantsChangeThePageAndUnknownOnesAreRefusedByName) {
    struct Case {
        std::string target;
        std::string present;
        std::string absent;
    };
    // An empty present or absent means there is nothing to check on that side. The row without a
    // variant is the counterpart of the popups row and shows that the cookie banner is not there
    // by default. Variants can be joined by commas, as in the chat row. The payment page opens for
    // bid 0 although this test places no bid.
    const Case cases[] = {
        {"/projects/7?variant=popups", R"(class="cookie-consent")", ""},
        {"/projects/7", "", "cookie-consent"},
        {"/projects/7?variant=busy_network", R"(fetch("/__standin/hang"))", ""},
        {"/projects/7?variant=slow_load=800", "/__standin/slow?ms=800", ""},
        {"/projects/7?variant=chat_contenteditable,no_send_button", R"(contenteditable="true")", ">Send</button>"},
        {"/projects/7?variant=submit_dialog=confirm", R"(data-submit-dialog="confirm")", ""},
        {"/projects/7?variant=no_upgrade", "HIGHLIGHT", "SPONSORED"},
        {"/projects/7?variant=no_bid_form", "Chat", "bidAmount"},
        {"/projects/7?after=bid&variant=after_bid=error", R"(class="error-message")", ""},
        {"/projects/7/payment?bid=0&variant=payment=link", R"(/payment/confirm?bid=0">Confirm and pay</a>)", "<button"},
        {"/dashboard?variant=load_dialog=alert", R"(data-load-dialog="alert")", ""},
    };
    for (const auto& c : cases) {
        auto reply = get(site.port(), c.target, session);
        ASSERT_TRUE(reply) << c.target;
        EXPECT_EQ(reply->status, 200u) << c.target;
        if (!c.present.empty()) {
            EXPECT_TRUE(contains(reply->body, c.present)) << c.target;
        }
        // The guard is needed because an empty string is found in any text, so this check would
        // fail for each row that leaves absent empty.
        if (!c.absent.empty()) {
            EXPECT_FALSE(contains(reply->body, c.absent)) << c.target;
        }
    }

    auto unknown = get(site.port(), "/projects/7?variant=popupz", session);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 400u);
    // The answer repeats the unknown name, so a misspelt variant is noticed instead of silently
    // giving the normal page.
    EXPECT_TRUE(contains(unknown->body, "popupz"));

    ProjectConfig bad = default_project("8");
    // The variant exists but this value does not, and set_project refuses it at once rather than
    // when the page is opened.
    bad.variants = {"payment=cash"};
    EXPECT_THROW(site.set_project(bad), std::invalid_argument);
}

TEST_F(MarketplaceTest, PageFilesAndServedPagesReachTheRecordingRoutes) {
    ProjectConfig project = default_project("11");
    // The page comes from a named file, yet it must still carry this project's own bid address and
    // owner id.
    project.page = "plain_project";
    project.owner_id = 77;
    site.set_project(project);
    auto page = get(site.port(), "/projects/11", session);
    ASSERT_TRUE(page);
    EXPECT_TRUE(contains(page->body, R"(action="/projects/11/bid")"));
    EXPECT_TRUE(contains(page->body, R"("owner_id": 77)"));
    EXPECT_TRUE(contains(page->body, "navigator.sendBeacon")) << "the site script is inlined";

    ProjectConfig missing = default_project("12");
    missing.page = "no_such_page";
    // A missing page file is reported when the project is set up, not at the first request for it.
    EXPECT_THROW(site.set_project(missing), std::invalid_argument);

    site.serve_page("/custom/form", "<html><body>mine</body></html>");
    auto custom = get(site.port(), "/custom/form");
    ASSERT_TRUE(custom);
    // Compares the whole body: a page given to serve_page comes back exactly as passed in, and it
    // needs no session.
    EXPECT_EQ(custom->body, "<html><body>mine</body></html>");

    // Sent as text/plain because that is the type navigator.sendBeacon uses for a string. The site
    // has to read the body as JSON all the same.
    auto event = fetch(site.port(), Call{"POST", "/__standin/event",
                                         R"({"page":"/custom/form","name":"popup_dismissed","detail":"modal:close"})",
                                         "text/plain", {}});
    ASSERT_TRUE(event);
    EXPECT_TRUE(site.wait_for_record(
        [](const SiteRecord& record) { return record.has_event("popup_dismissed", "modal:close"); }, 5s));
}

TEST_F(MarketplaceTest, LoginShortcutAndSlowImage) {
    // A single GET logs carol in and redirects to next, so no login form has to be filled in. The
    // cookie it sets is then used to open the project page.
    auto shortcut = get(site.port(), "/__standin/login-as?user=carol&next=/projects/7");
    ASSERT_TRUE(shortcut);
    EXPECT_EQ(shortcut->header("location"), "/projects/7");
    auto page = get(site.port(), "/projects/7", with_session(session_from(*shortcut)));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200u);

    const auto started = std::chrono::steady_clock::now();
    auto image = get(site.port(), "/__standin/slow?ms=200");
    ASSERT_TRUE(image);
    // The clock starts before the request, so the time measured cannot be shorter than the delay
    // asked for.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_EQ(image->header("content-type"), "image/gif");
    // A delay that is not a number is refused with 400 instead of being read as zero.
    auto refused = get(site.port(), "/__standin/slow?ms=soon");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400u);
}

}  // namespace
}  // namespace ostrelle::standins
