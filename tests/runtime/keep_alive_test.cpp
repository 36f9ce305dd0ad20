// The keep-alive HTTP client: which connections carry which requests.
#include "runtime/http_keep_alive.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "runtime/run_until_done.hpp"
#include "standins/common/http_server.hpp"

namespace ostrelle::http {
namespace {

using namespace std::chrono_literals;
using standins::HttpServer;

class KeepAliveTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.route("GET", "/ok", [](const standins::Request&) { return standins::Response::text("ok"); });
        server.route("GET", "/slow", [](const standins::Request&) {
            return standins::Response::text("slow").with_delay(200ms);
        });
        server.start();
    }

    Response get(const std::string& path) {
        Request request;
        request.url = server.base_url() + path;
        return run_until_done(loop, client.send(std::move(request)), 30s);
    }

    std::vector<std::uint64_t> connections() const {
        std::vector<std::uint64_t> seen;
        for (const auto& request : server.requests()) seen.push_back(request.connection);
        return seen;
    }

    // Declared ahead of client so that it is destroyed after it: sockets kept in the client's pool
    // must not outlive the io_context they run on.
    asio::io_context loop;
    HttpServer server;
    KeepAliveClient client;
};

TEST_F(KeepAliveTest, ConsecutiveRequestsShareOneConnection) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/ok").body, "ok");
    const auto seen = connections();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[1], seen[2]);
    EXPECT_EQ(server.requests()[0].header("Connection").value_or("").find("close"), std::string::npos);
}

TEST_F(KeepAliveTest, RequestsUnderWayAtOnceTakeConnectionsOfTheirOwn) {
    using namespace asio::experimental::awaitable_operators;
    Request slow;
    slow.url = server.base_url() + "/slow";
    // The && operator starts both sends and waits for both. The 200 ms delay keeps the first
    // unanswered while the second looks for a connection.
    run_until_done(loop, [&]() -> task<void> { co_await (client.send(slow) && client.send(slow)); }(), 30s);
    const auto seen = connections();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0], seen[1]);
    // Both went back to the pool: the next two requests need no new connection.
    get("/ok");
    get("/ok");
    EXPECT_TRUE(connections()[2] == seen[0] || connections()[2] == seen[1]);
}

TEST_F(KeepAliveTest, AConnectionTheServerClosedWhileIdleIsReplaced) {
    get("/ok");
    // Read before the stop so that the second server can listen on the same port; the client then
    // sees an unchanged host and port, for which it still holds the old connection.
    const auto port = server.port();
    server.stop();
    HttpServer restarted;
    restarted.route("GET", "/ok", [](const standins::Request&) { return standins::Response::text("again"); });
    restarted.start(port);
    Request request;
    request.url = restarted.base_url() + "/ok";
    EXPECT_EQ(run_until_done(loop, client.send(std::move(request)), 30s).body, "again");
}

TEST_F(KeepAliveTest, AfterCloseNothingIsSent) {
    get("/ok");
    client.close();
    EXPECT_THROW(get("/ok"), HttpError);
    // Still the one request from before close(): the failed get() never reached the server.
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace ostrelle::http
