// HTTP client tests against loopback servers.
#include "runtime/http_client.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <boost/system/system_error.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run_loop.hpp"
#include "standins/common/http_server.hpp"
#include "test_certificates.hpp"
#include "tls_test_server.hpp"

namespace ostrelle::http {
namespace {

using ostrelle::testing::run_loop;
using standins::HttpServer;
using ::testing::HasSubstr;
using ::testing::Not;
namespace json = boost::json;

// Sends requests through the HTTP client to servers on the loopback address and checks both ends:
// the answer or error the caller gets, and the request as the server recorded it. Each plain
// request runs to its end on a loop through send_now, and error_of turns an HttpError into its
// text for comparison. ObserverLog hooks into the client's process-wide observer to show that a
// request's end is reported even when no answer came. The HTTPS tests issue their own certificates
// and steer trust through an environment variable.
Response send_now(Request request) {
    return run_loop([&](asio::io_context&) { return send(request); });
}

// Catches HttpError alone, so another kind of exception fails the test. The fixed text for a
// request that succeeded matches none of the expected messages.
std::string error_of(Request request) {
    try {
        send_now(std::move(request));
    } catch (const HttpError& e) {
        return e.what();
    }
    return "no HttpError";
}

unsigned short closed_port() {
    asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor closes on return, so nothing of ours
    // listens there and a connection is refused.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// Records what the process-wide observer saw; removed again at the end of the test.
struct ObserverLog {
    std::vector<std::string> begun;
    // The status of each ended request, or nullopt when it ended without an answer.
    std::vector<std::optional<unsigned>> ended;
    // Both callbacks hold this, so the log must stay in place and outlive the requests it watches;
    // the destructor unhooks it.
    ObserverLog() {
        set_request_observer([this](const Request& request) {
            begun.push_back(request.method + " " + request.url);
            return [this](std::optional<unsigned> status) { ended.push_back(status); };
        });
    }
    ~ObserverLog() { set_request_observer(nullptr); }
};

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override { server.start(); }
    // Googletest builds a new fixture for each test, so requests() holds that test's requests
    // alone and at(0) is its first.
    HttpServer server;
};

TEST_F(HttpClientTest, SendsJsonBodyAndHeadersAndReturnsTheAnswer) {
    server.route("POST", "/api/v1/heartbeat", [](const standins::Request&) {
        return standins::Response::json({{"accepted", true}}, 201).with_header("X-Served-By", "loopback");
    });
    ObserverLog observed;

    Request request;
    request.method = "POST";
    request.url = server.base_url() + "/api/v1/heartbeat";
    request.json = json::value{{"component", "bid-worker"}, {"amount", 80.5}};
    request.headers = {{"X-Agent-Key", ""}, {"X-Trace", "t-1"}};
    auto response = send_now(request);

    EXPECT_EQ(response.status, 201u);
    // Sent as X-Served-By and read in lower case: header names are matched without regard to case.
    EXPECT_EQ(response.header("x-served-by"), "loopback");
    EXPECT_EQ(response.json(), json::parse(R"({"accepted": true})"));

    auto seen = server.requests().at(0);
    EXPECT_EQ(seen.target, "/api/v1/heartbeat");
    // Compares parsed values, so the spacing and key order of the sent text do not matter.
    EXPECT_EQ(json::parse(seen.body), *request.json);
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    EXPECT_EQ(seen.header("X-Agent-Key"), "");  // present, empty
    EXPECT_EQ(seen.header("X-Trace"), "t-1");
    EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_TRUE(seen.header("User-Agent").has_value());

    EXPECT_EQ(observed.begun, std::vector<std::string>{"POST " + request.url});
    EXPECT_EQ(observed.ended, std::vector<std::optional<unsigned>>{201u});
}

TEST_F(HttpClientTest, CallerHeadersReplaceTheDefaults) {
    server.route("POST", "/raw", [](const standins::Request&) { return standins::Response::text("ok"); });
    Request request;
    request.method = "POST";
    request.url = server.base_url() + "/raw";
    request.body = "a=1";
    request.content_type = "application/x-www-form-urlencoded";
    request.headers = {{"User-Agent", "custom/2"}};
    send_now(request);

    auto seen = server.requests().at(0);
    EXPECT_EQ(seen.header("User-Agent"), "custom/2");
    EXPECT_EQ(seen.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen.body, "a=1");
}

TEST_F(HttpClientTest, QueryParametersKeepOrderRepeatsAndSpecialCharacters) {
    server.route("GET", "/projects/0.1/projects/", [](const standins::Request&) { return standins::Response::text("{}"); });
    Request request;
    request.url = server.base_url() + "/projects/0.1/projects/?compact=true";
    // These follow the compact parameter already in the URL, in the order given. The two
    // projects[] entries stay separate with q between them; grouping or sorting by name would
    // break the expected list.
    request.query = {{"projects[]", "7"}, {"q", "a b&c=d"}, {"projects[]", "3"}, {"plus", "1+1"}, {"name", "Zoë"}};
    send_now(request);

    auto seen = server.requests().at(0);
    standins::Fields expected{{"compact", "true"}, {"projects[]", "7"}, {"q", "a b&c=d"},
                              {"projects[]", "3"}, {"plus", "1+1"},   {"name", "Zoë"}};
    EXPECT_EQ(seen.query, expected);
    // A bare + in a query is commonly read as a space, so the raw target must carry it as %2B.
    EXPECT_THAT(seen.target, HasSubstr("plus=1%2B1"));
}

TEST_F(HttpClientTest, RedirectIsAnAnswerNotFollowed) {
    server.route("GET", "/pending-bids", [](const standins::Request&) { return standins::Response::redirect("/elsewhere"); });
    // This route exists so that a followed redirect would show: the client would then return 200
    // and the server would count two requests.
    server.route("GET", "/elsewhere", [](const standins::Request&) { return standins::Response::json(json::array()); });
    Request request;
    request.url = server.base_url() + "/pending-bids";
    auto response = send_now(request);

    EXPECT_EQ(response.status, 302u);
    EXPECT_EQ(response.header("Location"), "/elsewhere");
    EXPECT_EQ(server.requests().size(), 1u);
    // A redirect counts as a failed status too, not just 4xx and 5xx.
    EXPECT_THROW(response.raise_for_status(request), HttpError);
}

TEST_F(HttpClientTest, StatusErrorsAndBodyErrorsStayApart) {
    struct Case {
        unsigned status;
        std::string body;
        bool status_error;
        bool body_error;
    };
    // Status and body are judged separately. A 200 with HTML passes raise_for_status but fails
    // json(), and a 404 with valid JSON does the reverse. The empty body of the 204 is not JSON,
    // so json() fails there as well.
    const std::vector<Case> cases{
        {200, "[1, 2]", false, false},
        {200, "<html>busy</html>", false, true},
        {204, "", false, true},
        {404, R"({"detail": "missing"})", true, false},
        {500, "oops", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        server.route("GET", "/pending-bids", [&c](const standins::Request&) {
            standins::Response answer = standins::Response::text(c.body, c.status);
            return answer;
        });
        Request request;
        request.url = server.base_url() + "/pending-bids";
        auto response = send_now(request);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        if (c.status_error) {
            EXPECT_THROW(response.raise_for_status(request), HttpError);
        } else {
            EXPECT_NO_THROW(response.raise_for_status(request));
        }
        if (c.body_error) {
            EXPECT_THROW(response.json(), BodyError);
        } else {
            EXPECT_NO_THROW(response.json());
        }
    }
}

TEST_F(HttpClientTest, StatusErrorNamesMethodStatusAndUrlButNotTheQuery) {
    server.route("GET", "/pending-bids", [](const standins::Request&) { return standins::Response::text("down", 500); });
    Request request;
    request.url = server.base_url() + "/pending-bids?key=s3cret";
    // One value sits in the URL's own query and one in the query fields; the exact comparison
    // below proves that neither reaches the message.
    request.query = {{"token", "hidden"}};
    auto response = send_now(request);
    try {
        response.raise_for_status(request);
        FAIL() << "no HttpError";
    } catch (const HttpError& e) {
        EXPECT_EQ(std::string(e.what()), "HTTP 500 Internal Server Error for GET " + server.base_url() + "/pending-bids");
        EXPECT_EQ(e.status(), 500u);
    }
}

TEST(HttpClientFailures, ConnectionRefusedNamesTheAddress) {
    auto port = closed_port();
    ObserverLog observed;
    Request request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/pending-bids";
    EXPECT_EQ(error_of(request), "Connection refused connecting to 127.0.0.1:" + std::to_string(port));
    // No connection was made, yet the observation is still closed, with no status.
    EXPECT_EQ(observed.ended, std::vector<std::optional<unsigned>>{std::nullopt});
}

TEST(HttpClientFailures, UnusableRequestsFailBeforeAnythingIsSent) {
    struct Case {
        std::string url;
        Fields headers;
        std::string method;
        std::string expected;
    };
    // The last two cases would otherwise change the request's form: the line break would make
    // X-Admin a header of its own, and the space would put /admin where the target belongs. Their
    // expected texts speak of the request and not of a connection, so the check comes before
    // connecting.
    const std::vector<Case> cases{
        {"ftp://127.0.0.1/file", {}, "GET", "Not a http or https URL: ftp://127.0.0.1/file"},
        {"not a url", {}, "GET", "Not a valid URL"},
        {"http://127.0.0.1:9/x", {{"X-Agent-Key", "k\r\nX-Admin: 1"}}, "GET", "line break"},
        {"http://127.0.0.1:9/x", {}, "GET /admin", "is not an HTTP method"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " " + c.method);
        Request request;
        request.url = c.url;
        request.headers = c.headers;
        request.method = c.method;
        EXPECT_THAT(error_of(request), HasSubstr(c.expected));
    }
}

TEST_F(HttpClientTest, ServerThatNeverAnswersTimesOut) {
    server.route("GET", "/pending-messages", [](const standins::Request&) { return standins::Response::hang(); });
    ObserverLog observed;
    Request request;
    request.url = server.base_url() + "/pending-messages?key=s3cret";
    request.timeout = milliseconds(200);
    auto text = error_of(request);
    // The message gives the request's own limit and drops the query, key included.
    EXPECT_EQ(text, "Timed out after 200 ms waiting for " + server.base_url() + "/pending-messages");
    EXPECT_EQ(observed.ended, std::vector<std::optional<unsigned>>{std::nullopt});
}

TEST_F(HttpClientTest, TimeOutBoundsEachWaitNotTheWholeTransfer) {
    // The head after 100 ms, then the body in ten pieces 100 ms apart: every wait stays
    // well within the 600 ms time-out, the whole answer takes twice as long.
    const std::string body = "0123456789";
    server.route("GET", "/slow", [&](const standins::Request&) {
        // One byte per piece makes ten pieces of the ten-character body, so the transfer takes
        // about a second against a limit of 600 ms.
        return standins::Response::text(body).with_delay(milliseconds(100)).dribbled(1, milliseconds(100));
    });
    Request request;
    request.url = server.base_url() + "/slow";
    request.timeout = milliseconds(600);
    const auto started = steady_clock::now();
    EXPECT_EQ(send_now(request).body, body);
    // Shows the transfer outlasted the time-out, so a bound on the whole call would have failed.
    EXPECT_GT(steady_clock::now() - started, request.timeout);
}

TEST_F(HttpClientTest, AnswerLongerThanTheLimitFailsCleanly) {
    server.route("GET", "/huge", [](const standins::Request&) { return standins::Response::text(std::string(64 * 1024, 'x')); });
    Request request;
    request.url = server.base_url() + "/huge";
    request.max_body_bytes = 4096;
    EXPECT_THAT(error_of(request), HasSubstr("is longer than the limit of 4096 bytes"));
    // The limit is inclusive: a body of exactly 65536 bytes passes.
    request.max_body_bytes = 64 * 1024;
    EXPECT_EQ(send_now(request).body.size(), 64u * 1024);
}

TEST_F(HttpClientTest, CancellingTheTaskAbortsTheRequestAndEndsTheObservation) {
    ObserverLog observed;
    asio::io_context io;
    // Declared before the route because the handler captures it. It is assigned before io.run(),
    // and the posted cancel runs only inside that call, so the cancel finds the handle filled in.
    TaskHandle handle;
    // Cancel once the server holds the request, from the server's thread into our loop.
    server.route("GET", "/pending-bids", [&](const standins::Request&) {
        asio::post(io, [&] { handle.cancel(); });
        return standins::Response::hang();
    });
    std::exception_ptr outcome;
    bool ended = false;
    Request request;
    request.url = server.base_url() + "/pending-bids";
    // Longer than the 10 second bound checked below, so a quick end cannot be the time-out.
    request.timeout = milliseconds(30000);
    // The request is a parameter, so the coroutine's frame holds its own copy after the temporary
    // lambda is gone.
    handle = spawn(
        io.get_executor(), [](Request request) -> task<void> { co_await send(std::move(request)); }(request),
        [&](std::exception_ptr e) {
            outcome = e;
            ended = true;
        });
    auto started = steady_clock::now();
    io.run();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(is_cancellation(outcome));
    EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(observed.ended, std::vector<std::optional<unsigned>>{std::nullopt});
}

class HttpsTest : public ::testing::Test {
protected:
    // The process id keeps test processes that run at the same time out of each other's directory.
    static inline std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("ostrelle-https-test-" + std::to_string(::getpid()));
    testing::TestAuthority authority{dir};

    // The variable belongs to the whole process; left set, it would make later tests trust an
    // authority whose files are deleted here.
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        std::filesystem::remove_all(dir);
    }
    std::string get(unsigned short port) {
        Request request;
        request.url = "https://127.0.0.1:" + std::to_string(port) + "/status";
        request.timeout = milliseconds(5000);
        return error_of(request);
    }
};

TEST_F(HttpsTest, UntrustedCertificateFailsVerification) {
    // The certificate names the address that is called and SSL_CERT_FILE is not set here, so the
    // failure comes from missing trust and not from the name.
    auto files = authority.issue("self", "IP:127.0.0.1", true);
    testing::TlsTestServer server(files.certificate, files.key);
    EXPECT_THAT(get(server.port()), HasSubstr("certificate verify failed"));
}

TEST_F(HttpsTest, CertificateForAnotherHostFailsVerification) {
    // The opposite case: the authority is trusted below, so only the name can fail, as the URL
    // calls 127.0.0.1.
    auto files = authority.issue("other", "DNS:other.example");
    testing::TlsTestServer server(files.certificate, files.key);
    ::setenv("SSL_CERT_FILE", authority.ca_file().c_str(), 1);
    // The variable was set just now, so the client must not rely on trust settings loaded for an
    // earlier request in this process.
    auto text = get(server.port());
    EXPECT_THAT(text, HasSubstr("TLS handshake with 127.0.0.1"));
    EXPECT_THAT(text, HasSubstr("mismatch"));
}

TEST_F(HttpsTest, TrustedAuthoritySucceeds) {
    auto files = authority.issue("loopback", "IP:127.0.0.1,DNS:localhost");
    testing::TlsTestServer server(files.certificate, files.key);
    ::setenv("SSL_CERT_FILE", authority.ca_file().c_str(), 1);
    Request request;
    // Calls by name, so it is the certificate's DNS entry that has to match, not its IP entry.
    request.url = "https://localhost:" + std::to_string(server.port()) + "/status";
    auto response = send_now(request);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.json(), json::parse(R"({"secure": true})"));
}

}  // namespace
}  // namespace ostrelle::http
