// Tests of the stand-ins' HTTP server.
#include <chrono>
#include <thread>

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "standins/common/http_server.hpp"
#include "tests/standins/loopback_client.hpp"

namespace ostrelle::standins {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::fetch;

// Tests run a real HttpServer on loopback: routes are registered, start() opens the port, and
// requests go to the number port() returns. What a handler saw is checked through its reply, and
// what arrived through the server's own list of requests. The HTTP client blocks, so a test that
// needs something else to happen during a request runs that request on a second thread. answer()
// makes a handler that replies with its own name, so the body tells which route was chosen.
Handler answer(std::string name) {
    return [name](const Request&) { return Response::text(name); };
}

TEST(HttpServer, RoutesByMethodExactPathAndLongestPrefix) {
    HttpServer server;
    // This path also starts with both /projects/ and /p, so the reply "exact" shows that an exact
    // route beats the prefixes that match it.
    server.route("GET", "/projects/special", answer("exact"));
    server.route_prefix("GET", "/projects/", answer("projects"));
    // GET /projects/7/bids matches this prefix, /projects/ and /p. The longest one is registered
    // neither first nor last, so a choice by registration order would fail the test.
    server.route_prefix("GET", "/projects/7/", answer("project seven"));
    // A prefix is compared as plain text and need not end at a slash: /pay matches /p.
    server.route_prefix("GET", "/p", answer("short"));
    server.route("POST", "/projects/special", answer("exact post"));
    server.route("*", "/any", answer("any method"));
    server.start();

    struct Case {
        std::string method, target;
        unsigned status;
        std::string body;
    };
    // PUT /projects/8 fits the GET prefixes by path but not by method, and is answered 404 like an
    // unknown path.
    const Case cases[] = {
        {"GET", "/projects/special", 200, "exact"},
        {"POST", "/projects/special", 200, "exact post"},
        {"GET", "/projects/special/more", 200, "projects"},
        {"GET", "/projects/7/bids", 200, "project seven"},
        {"GET", "/projects/8?x=1", 200, "projects"},
        {"GET", "/pay", 200, "short"},
        {"DELETE", "/any", 200, "any method"},
        {"PUT", "/projects/8", 404, "No route for PUT /projects/8"},
        {"GET", "/nowhere", 404, "No route for GET /nowhere"},
    };
    for (const auto& c : cases) {
        auto reply = fetch(server.port(), {c.method, c.target, "", "", {}});
        ASSERT_TRUE(reply) << c.method << " " << c.target;
        EXPECT_EQ(reply->status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(reply->body, c.body) << c.method << " " << c.target;
    }
}

TEST(HttpServer, HandlerSeesDecodedQueryCookiesFormAndJson) {
    HttpServer server;
    server.route("*", "/echo", [](const Request& request) {
        boost::json::object seen;
        seen["path"] = request.path;
        seen["q"] = request.query_param("q").value_or("<none>");
        // Counts both q parameters, while query_param("q") returns the first: q=a+b%20c&q=second
        // gives 2 and "a b c".
        seen["repeated"] = request.query.size();
        seen["session"] = request.cookie("session").value_or("<none>");
        seen["theme"] = request.cookie("theme").value_or("<none>");
        // Sent as X-Agent and looked up as x-AGENT, because header names do not depend on case.
        seen["agent"] = request.header("x-AGENT").value_or("<none>");
        if (request.header("content-type") == "application/json") {
            seen["json"] = request.json();
        } else {
            seen["amount"] = request.form_field("amount").value_or("<none>");
            seen["text"] = request.form_field("text").value_or("<none>");
        }
        return Response::json(seen);
    });
    server.start();

    // %6F is the letter o, so the request reaches /echo only if the path is decoded before the
    // route is looked up. The text field holds the form's own separators, a newline and a
    // non-ASCII letter, which must survive encoding and decoding unchanged.
    auto form = testing::post_form(server.port(), "/ech%6F?q=a+b%20c&q=second",
                                   {{"amount", "150"}, {"text", "Hello & good=bye\nÜ"}},
                                   {{"Cookie", "theme=dark; session=abc123"}, {"X-Agent", "tests"}});
    ASSERT_TRUE(form);
    auto seen = boost::json::parse(form->body).as_object();
    EXPECT_EQ(seen["path"], "/echo");
    EXPECT_EQ(seen["q"], "a b c");
    EXPECT_EQ(seen["repeated"], 2);
    EXPECT_EQ(seen["session"], "abc123");
    EXPECT_EQ(seen["theme"], "dark");
    EXPECT_EQ(seen["agent"], "tests");
    EXPECT_EQ(seen["amount"], "150");
    EXPECT_EQ(seen["text"], "Hello & good=bye\nÜ");

    // A browser encodes blanks in forms as '+'.
    auto plus = fetch(server.port(), {"POST", "/echo", "text=two+words%2B", "application/x-www-form-urlencoded", {}});
    ASSERT_TRUE(plus);
    // The plus must become a blank before the percent codes are decoded. In the other order %2B
    // would first turn into a plus and then into a blank, losing the last character.
    EXPECT_EQ(boost::json::parse(plus->body).at("text"), "two words+");

    auto json = fetch(server.port(), {"POST", "/echo", R"({"amount":150,"rate":80.5})", "application/json", {}});
    ASSERT_TRUE(json);
    // Comparing parsed values rather than text keeps spacing and the way numbers are written out
    // of the test.
    EXPECT_EQ(boost::json::parse(json->body).at("json"), boost::json::parse(R"({"amount":150,"rate":80.5})"));
    EXPECT_EQ(boost::json::parse(json->body).at("session"), "<none>");
}

TEST(HttpServer, RedirectsAndCookiesReachTheClientUnfollowed) {
    HttpServer server;
    server.route("POST", "/login", [](const Request&) {
        return Response::redirect("/dashboard").with_cookie("session", "s1", "Max-Age=60").with_cookie("seen", "1");
    });
    server.start();

    auto reply = fetch(server.port(), {"POST", "/login", "", "", {}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 302u);
    EXPECT_EQ(reply->header("location"), "/dashboard");
    // Each cookie needs a Set-Cookie header of its own, in the order added. Path=/ comes first and
    // the caller's attributes follow it, so the cookie without attributes ends after the path.
    EXPECT_EQ(reply->all_headers("set-cookie"),
              (std::vector<std::string>{"session=s1; Path=/; Max-Age=60", "seen=1; Path=/"}));
    EXPECT_EQ(server.requests().size(), 1u) << "the server must not see a followed redirect";
}

TEST(HttpServer, FailingHandlerAnswers500WithItsText) {
    HttpServer server;
    // The return type has to be written out: a lambda that only throws is deduced to return void
    // and would not fit a handler that returns a Response.
    server.route("GET", "/boom", [](const Request&) -> Response { throw std::runtime_error("disk full"); });
    server.start();

    auto reply = testing::get(server.port(), "/boom");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500u);
    EXPECT_EQ(reply->body, "Handler for GET /boom failed: disk full");
}

TEST(HttpServer, DelayedAnswerComesLateAndHangingOneBlocksNothingElse) {
    HttpServer server;
    server.route("GET", "/slow", [](const Request&) { return Response::text("late").with_delay(300ms); });
    server.route("GET", "/never", [](const Request&) { return Response::hang(); });
    server.route("GET", "/fast", answer("fast"));
    server.start();

    std::optional<testing::Reply> never;
    std::thread hanging([&] { never = testing::get(server.port(), "/never", {}, 1500ms); });
    // Waits until the server has the hanging request, so the two requests below really run while
    // that one is open.
    ASSERT_TRUE(server.wait_for_request([](const Request& r) { return r.path == "/never"; }, 5s));

    const auto started = std::chrono::steady_clock::now();
    auto slow = testing::get(server.port(), "/slow");
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->body, "late");
    // Only a lower bound is checked, so a slow machine cannot fail the test. The clock starts
    // before the connection is made.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

    auto fast = testing::get(server.port(), "/fast");
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->body, "fast");

    // The thread writes never, so it may be read only after the join, which lasts until the
    // client's 1500 ms are over.
    hanging.join();
    EXPECT_FALSE(never) << "a hanging route must never answer";
}

TEST(HttpServer, StopEndsHangingConnections) {
    HttpServer server;
    server.route("GET", "/never", [](const Request&) { return Response::hang(); });
    server.start();

    std::optional<testing::Reply> reply;
    std::atomic<bool> returned = false;
    std::thread hanging([&] {
        // If stop() left the connection open, the join below would block until this 60 s deadline.
        reply = testing::get(server.port(), "/never", {}, 60s);
        returned = true;
    });
    ASSERT_TRUE(server.wait_for_request([](const Request& r) { return r.path == "/never"; }, 5s));
    server.stop();
    hanging.join();
    EXPECT_TRUE(returned);
    // The connection closes before a complete response arrives, so the client has nothing to
    // report.
    EXPECT_FALSE(reply);
}

TEST(HttpServer, WaitForRequestSeesARequestThatArrivesLater) {
    HttpServer server;
    server.route("GET", "/ping", answer("pong"));
    server.start();

    // The predicate accepts whatever comes, so only the absence of requests can make this wait end
    // empty after 50 ms.
    EXPECT_FALSE(server.wait_for_request([](const Request&) { return true; }, 50ms));
    std::thread later([&] { testing::get(server.port(), "/ping?n=1"); });
    // The request may arrive before or during this wait, and both must be found. A request without
    // n compares unequal to "1" and is passed over.
    auto seen = server.wait_for_request([](const Request& r) { return r.query_param("n") == "1"; }, 5s);
    later.join();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->target, "/ping?n=1");

    server.clear_requests();
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpServer, UpgradeHookHandsTheStreamToAWebSocketHandler) {
    namespace asio = boost::asio;
    namespace websocket = boost::beast::websocket;
    HttpServer server;
    server.route_upgrade("/ws", [](boost::beast::tcp_stream stream,
                                   boost::beast::http::request<boost::beast::http::string_body> request)
                                    -> asio::awaitable<void> {
        websocket::stream<boost::beast::tcp_stream> socket(std::move(stream));
        // The server has already read the upgrade request from the stream, so the handshake must
        // be given that request. A plain accept would wait for a second one.
        co_await socket.async_accept(request, asio::use_awaitable);
        boost::beast::flat_buffer buffer;
        co_await socket.async_read(buffer, asio::use_awaitable);
        socket.text(true);
        // The temporary string lives until the whole co_await expression ends, so the buffer stays
        // valid while the write is suspended.
        co_await socket.async_write(asio::buffer("echo: " + boost::beast::buffers_to_string(buffer.data())),
                                    asio::use_awaitable);
    });
    server.start();

    asio::io_context io;
    // This client uses blocking calls and its io_context is never run, so the server has to make
    // progress on a thread of its own.
    websocket::stream<asio::ip::tcp::socket> client(io);
    client.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), server.port()});
    client.handshake("127.0.0.1", "/ws");
    client.write(asio::buffer(std::string("hello")));
    boost::beast::flat_buffer buffer;
    client.read(buffer);
    EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "echo: hello");
}

TEST(HttpServer, StartFailsWithAClearErrorWhenThePortIsTaken) {
    HttpServer first;
    first.start();
    HttpServer second;
    try {
        second.start(first.port());
        FAIL() << "second bind succeeded";
    } catch (const std::runtime_error& error) {
        // Looks for the address within the message, leaving the rest of the wording free.
        EXPECT_NE(std::string(error.what()).find("cannot listen on 127.0.0.1:" + std::to_string(first.port())),
                  std::string::npos)
            << error.what();
    }
}

}  // namespace
}  // namespace ostrelle::standins
