// The keep-alive HTTP client against servers that end kept connections on their own
// (idle TLS connections closed with and without close_notify, a connection closed
// unanswered), send more than an answer, and answers that begin with interim 1xx
// answers.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "runtime/http_keep_alive.hpp"
#include "runtime/run_until_done.hpp"
#include "standins/common/http_server.hpp"
#include "test_certificates.hpp"
#include "tls_test_server.hpp"

namespace ostrelle::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using standins::HttpServer;
using testing::TlsTestServer;

// Puts pooled clients before servers that end, spoil or delay a kept connection, and tells from
// connection numbers whether it was used again. The TLS server gives its number in the
// X-Connection header, while the plain one records a number with each request it reads. send_on()
// runs a single send to its end on the caller's loop, so the requests of a test are strictly one
// after another. The tests of reuse build their own client and so start without kept connections.
Response send_on(asio::io_context& loop, KeepAliveClient& client, const std::string& url,
                 const std::string& method = "GET") {
    Request request;
    request.method = method;
    request.url = url;
    // Shorter than the 30 s given to run_until_done(), so a request that hangs reaches its own
    // time limit first.
    request.timeout = 10s;
    return run_until_done(loop, client.send(std::move(request)), 30s);
}

class IdleTlsCloseTest : public ::testing::TestWithParam<TlsTestServer::IdleClose> {
protected:
    // OpenSSL's default trust settings read SSL_CERT_FILE, so the client can accept what the test
    // authority signs. It is set here because the client is built later, in the test body; the
    // final 1 replaces a value already set.
    void SetUp() override { ::setenv("SSL_CERT_FILE", authority.ca_file().c_str(), 1); }
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        std::filesystem::remove_all(dir);
    }

    // The process id keeps test processes that run side by side out of each other's files. dir
    // must stay ahead of authority, since members are initialised in the order declared and
    // authority writes its CA there.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("ostrelle-kept-tls-test-" + std::to_string(::getpid()));
    testing::TestAuthority authority{dir};
    asio::io_context loop;
};

TEST_P(IdleTlsCloseTest, TheNextRequestGoesOnAFreshConnection) {
    // The URL below names the host by its address, so the certificate needs an IP entry rather
    // than a DNS one.
    const auto files = authority.issue("loopback", "IP:127.0.0.1");
    TlsTestServer server(files.certificate, files.key, TlsTestServer::KeepAlive{300ms, GetParam()});
    KeepAliveClient client;
    const auto url = "https://127.0.0.1:" + std::to_string(server.port()) + "/status";

    EXPECT_EQ(send_on(loop, client, url).header("X-Connection"), "1");
    // Has to follow within the server's 300 ms idle limit, or connection 1 would be gone already.
    EXPECT_EQ(send_on(loop, client, url).header("X-Connection"), "1");
    // Waits for the server's own count instead of sleeping. The count rises only after the TCP
    // close, so the request below cannot overtake it.
    ASSERT_TRUE(server.wait_for_idle_closes(1, 10s));

    // A POST is never sent twice, so only the check before the send keeps it off the
    // closed connection.
    const auto after_close = send_on(loop, client, url, "POST");
    EXPECT_EQ(after_close.status, 200u);
    EXPECT_EQ(after_close.header("X-Connection"), "2");
}

INSTANTIATE_TEST_SUITE_P(ServerEnds, IdleTlsCloseTest,
                         ::testing::Values(TlsTestServer::IdleClose::CloseNotify,
                                           TlsTestServer::IdleClose::WithoutCloseNotify),
                         [](const auto& info) {
                             return info.param == TlsTestServer::IdleClose::CloseNotify ? "WithCloseNotify"
                                                                                        : "WithoutCloseNotify";
                         });

class KeptConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.route("GET", "/ok", [](const standins::Request&) { return standins::Response::text("ok"); });
        server.start();
    }

    Response get(KeepAliveClient& client, const std::string& path, const std::string& method = "GET") {
        return send_on(loop, client, server.base_url() + path, method);
    }

    std::vector<std::uint64_t> connections() const {
        std::vector<std::uint64_t> seen;
        for (const auto& request : server.requests()) seen.push_back(request.connection);
        return seen;
    }

    asio::io_context loop;
    HttpServer server;
};

TEST_F(KeptConnectionTest, AConnectionIdlePastTheLimitIsNotUsedAgain) {
    KeepAliveClient client(4, 100ms);
    get(client, "/ok");
    get(client, "/ok");
    // 300 ms is well past the 100 ms limit given to the client, whereas the first two requests
    // follow each other without a pause. The expected numbers are therefore two alike and then a
    // different one.
    std::this_thread::sleep_for(300ms);
    get(client, "/ok");
    const auto seen = connections();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_NE(seen[1], seen[2]);
}

// The server reads the whole request, then closes the kept connection unanswered: it
// may have acted on it.
class ClosedAfterReadingTest : public KeptConnectionTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ClosedAfterReadingTest, OnlyARequestSafeToRepeatGoesAgainOnAFreshConnection) {
    const auto method = GetParam();
    int calls = 0;
    // Call 1 is closed unanswered and later calls get "again", so that body can only come from a
    // second send. The handler holds calls by reference, which keeps the count across both.
    server.route(method, "/flaky", [&calls](const standins::Request&) {
        return ++calls == 1 ? standins::Response::closed_unanswered() : standins::Response::text("again");
    });
    KeepAliveClient client;
    get(client, "/ok");
    // GET, PUT and DELETE are idempotent in HTTP: doing them twice leaves the same state as once.
    // POST and PATCH carry no such promise, so the caller must be told of the failure instead.
    const bool repeatable = method != "POST" && method != "PATCH";
    if (repeatable) {
        EXPECT_EQ(get(client, "/flaky", method).body, "again");
    } else {
        // Caught by hand rather than with EXPECT_THROW because the message is checked as well.
        // FAIL() returns from the test, so the counts below are not reached after an unexpected
        // success.
        try {
            get(client, "/flaky", method);
            FAIL() << "the " << method << " succeeded";
        } catch (const HttpError& error) {
            EXPECT_THAT(error.what(), HasSubstr("closed the connection before the answer"));
        }
    }
    const auto seen = connections();
    // The opening /ok counts too: with a resend there are 1 + 2 = 3 requests, without one 1 + 1 =
    // 2.
    ASSERT_EQ(seen.size(), repeatable ? 3u : 2u);
    // Shows that the first /flaky request did go on the kept connection; on a fresh one the case
    // under test would not have come up.
    EXPECT_EQ(seen[0], seen[1]);
    if (repeatable) {
        EXPECT_NE(seen[1], seen[2]);
    }
}

// The method doubles as the test's name suffix, for which GoogleTest accepts only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Methods, ClosedAfterReadingTest, ::testing::Values("GET", "PUT", "DELETE", "POST", "PATCH"),
                         [](const auto& info) { return info.param; });

// A connection that carries anything beyond an answer is out of step with the server:
// the next request goes on a fresh connection and gets its own answer.
TEST_F(KeptConnectionTest, BytesBehindTheAnswerRetireTheConnection) {
    // The extra bytes form a complete answer with the body "stale". A client that kept the
    // connection could take them for the answer to the next request, so the body of /ok is checked
    // as well as the connection.
    server.route("GET", "/extra", [](const standins::Request&) {
        return standins::Response::text("first").with_bytes_after("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale");
    });
    KeepAliveClient client;
    EXPECT_EQ(get(client, "/extra").body, "first");
    EXPECT_EQ(get(client, "/ok").body, "ok");
    const auto seen = connections();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0], seen[1]);
}

TEST_F(KeptConnectionTest, BytesSentUnaskedWhileIdleRetireTheConnection) {
    server.route("GET", "/chatty", [](const standins::Request&) {
        return standins::Response::text("first").with_unasked_after("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale");
    });
    KeepAliveClient client;
    EXPECT_EQ(get(client, "/chatty").body, "first");
    // Without this wait the next request could pass the client's check before the stray bytes had
    // been written.
    ASSERT_TRUE(server.wait_for_unasked_writes(1, 10s));
    // A POST is never sent twice: only the check before the send keeps it off the
    // connection.
    server.route("POST", "/ok", [](const standins::Request&) { return standins::Response::text("ok"); });
    EXPECT_EQ(get(client, "/ok", "POST").body, "ok");
    const auto seen = connections();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0], seen[1]);
}

TEST_F(KeptConnectionTest, AFreshConnectionClosedUnansweredFailsWithoutAResend) {
    server.route("GET", "/closed", [](const standins::Request&) { return standins::Response::closed_unanswered(); });
    KeepAliveClient client;
    try {
        get(client, "/closed");
        FAIL() << "the request succeeded";
    } catch (const HttpError& error) {
        EXPECT_THAT(error.what(), HasSubstr("closed the connection before the answer"));
    }
    // One recorded request means no second attempt. This differs from the GET case above, where
    // the close hit a connection that had already carried an answer.
    EXPECT_EQ(server.requests().size(), 1u);
}

class InterimAnswerTest : public KeptConnectionTest, public ::testing::WithParamInterface<std::vector<unsigned>> {
protected:
    void SetUp() override {
        auto answer = standins::Response::text("final", 201);
        // Adds one interim answer for each status in the parameter, so {100, 103, 103} puts three
        // ahead of the final 201.
        for (const auto status : GetParam()) answer.with_interim(status);
        server.route("GET", "/early", [answer](const standins::Request&) { return answer; });
        // Comes last because the base version starts the server; /early is then in place from the
        // beginning.
        KeptConnectionTest::SetUp();
    }
};

TEST_P(InterimAnswerTest, TheFinalAnswerIsTheOneGivenAndTheConnectionCarriesTheNextRequest) {
    KeepAliveClient client;
    const auto first = get(client, "/early");
    EXPECT_EQ(first.status, 201u);
    EXPECT_EQ(first.body, "final");
    EXPECT_EQ(get(client, "/ok").body, "ok");
    const auto seen = connections();
    ASSERT_EQ(seen.size(), 2u);
    // The same number twice shows that the interim answers were not mistaken for surplus bytes,
    // which would have retired the connection.
    EXPECT_EQ(seen[0], seen[1]);
}

TEST_P(InterimAnswerTest, AOneShotRequestGivesTheFinalAnswer) {
    Request request;
    request.url = server.base_url() + "/early";
    // Calls the free function send(), not a client's method, so the handling of interim answers is
    // checked on that path too.
    const auto answer = run_until_done(loop, send(std::move(request)), 30s);
    EXPECT_EQ(answer.status, 201u);
    EXPECT_EQ(answer.body, "final");
}

INSTANTIATE_TEST_SUITE_P(Interim, InterimAnswerTest,
                         ::testing::Values(std::vector<unsigned>{100}, std::vector<unsigned>{103},
                                           std::vector<unsigned>{100, 103, 103}),
                         [](const auto& info) {
                             std::string name;
                             // Builds suffixes such as "100" and "100Then103Then103": the joining
                             // word is left out while the name is still empty.
                             for (const auto status : info.param) name += (name.empty() ? "" : "Then") + std::to_string(status);
                             return name;
                         });

}  // namespace
}  // namespace ostrelle::http
