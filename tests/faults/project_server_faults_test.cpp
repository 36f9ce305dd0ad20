// Faults of the project server: the worker logs the handler's line for each and goes on
// polling; a server that never answers is given up after the call's time-out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <stdexcept>
#include <thread>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "tests/faults/fault_fixture.hpp"

namespace ostrelle::faults {
namespace {

namespace json = boost::json;
namespace server_faults = standins::faults;

struct AnswerFault {
    const char* name;
    standins::Response answer;
    // The bid-queue handler's line: "API error: " for HTTP failures, "Unexpected error: "
    // for answers that are not a JSON array of records.
    const char* bids_line;
    // Text the line must hold, beyond its start.
    const char* holds;
};

// Test listings show the case by its name, not its bytes.
void PrintTo(const AnswerFault& fault, std::ostream* out) { *out << fault.name; }

class ProjectServerAnswerTest : public FaultTest, public ::testing::WithParamInterface<AnswerFault> {};

// The fault on the bid queue, then on the message queue: each handler logs its line in
// cycle after cycle, and the worker still stops in order.
TEST_P(ProjectServerAnswerTest, EachQueueFaultIsLoggedByItsHandlerCycleAfterCycle) {
    const auto& c = GetParam();
    site->start();
    server.set_pending_messages(json::array{});
    server.set_fault(Endpoint::pending_bids, c.answer);
    WorkerProcess worker;
    ASSERT_NO_FATAL_FAILURE(start_polling(worker, environment()));
    ASSERT_TRUE(wait_for_lines(worker, c.bids_line, 2, 60s)) << worker.output();
    // The messages phase is skipped after the bids phase's handler.
    EXPECT_TRUE(server.requests_to(Endpoint::pending_messages).empty());
    const auto lines = messages_of(worker);
    const auto first = std::find_if(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return l.starts_with(c.bids_line); });
    EXPECT_NE(first->find(c.holds), std::string::npos) << *first;

    server.clear_fault(Endpoint::pending_bids);
    server.set_pending_bids(json::array{});
    server.set_fault(Endpoint::pending_messages, c.answer);
    ASSERT_TRUE(wait_for_lines(worker, "Message sending error: ", 2, 60s)) << worker.output();
    // Redirects are not followed.
    for (const auto& request : server.requests()) EXPECT_NE(request.path, "/api/v1/elsewhere");
    expect_orderly_stop(worker);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ProjectServerAnswerTest,
    ::testing::Values(
        AnswerFault{"Status500", server_faults::status(500), "API error: ", "500"},
        AnswerFault{"Status204WithoutBody", server_faults::empty(204), "Unexpected error: ", "empty body"},
        AnswerFault{"RedirectNotFollowed", server_faults::redirect_to("/api/v1/elsewhere"), "API error: ", "302"},
        AnswerFault{"BodyNotJson", server_faults::not_json(), "Unexpected error: ", "not JSON"},
        AnswerFault{"Body50MegabytesOfStrings", server_faults::huge_array(50 * 1024 * 1024), "Unexpected error: ", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A project server that breaks its connections: each one is read up to the end of the
// request's head, then closed without an answer, or closed after the head of an answer
// and the first bytes of its body.
class BreakingServer {
public:
    explicit BreakingServer(bool mid_body) : mid_body_(mid_body) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~BreakingServer() {
        done_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::string api_base() const { return fmt::format("http://127.0.0.1:{}/api/v1", port_); }
    int connections() const { return connections_; }

private:
    void serve() {
        while (!done_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            ++connections_;
            std::string request;
            char chunk[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const auto got = ::read(connection, chunk, sizeof chunk);
                if (got <= 0) break;
                request.append(chunk, static_cast<std::size_t>(got));
            }
            if (mid_body_) {
                const std::string half = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n[\"first\",";
                [[maybe_unused]] const auto sent = ::write(connection, half.data(), half.size());
            }
            ::close(connection);
        }
    }

    bool mid_body_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> done_ = false;
    std::atomic<int> connections_ = 0;
    std::thread thread_;
};

TEST_F(FaultTest, ConnectionsClosedWithoutAnswerOrMidBodyAreApiErrors) {
    site->start();
    for (const bool mid_body : {false, true}) {
        SCOPED_TRACE(mid_body ? "closed mid-body" : "closed without an answer");
        BreakingServer broken(mid_body);
        auto env = environment();
        env["OSTRELLE_API"] = broken.api_base();
        WorkerProcess worker;
        ASSERT_NO_FATAL_FAILURE(start_polling(worker, env));
        ASSERT_TRUE(wait_for_lines(worker, "API error: ", 2, 60s)) << worker.output();
        const auto lines = messages_of(worker);
        const auto first = std::find_if(lines.begin(), lines.end(),
                                        [](const std::string& l) { return l.starts_with("API error: "); });
        EXPECT_NE(first->find("closed the connection before the answer"), std::string::npos) << *first;
        expect_orderly_stop(worker);
    }
}

// Nothing listens where the project server should be: every cycle logs the failed
// fetch, heartbeats fail silently, and the worker keeps going.
TEST_F(FaultTest, ProjectServerDownIsAnApiErrorEveryCycle) {
    standins::ProjectServerStandin gone;
    gone.start();
    site->start();
    auto env = environment();
    env["OSTRELLE_API"] = gone.api_base();
    env["PROJECTS_API_URL"] = gone.base_url();
    gone.stop();
    WorkerProcess worker;
    ASSERT_NO_FATAL_FAILURE(start_polling(worker, env));
    ASSERT_TRUE(wait_for_lines(worker, "API error: ", 3, 60s)) << worker.output();
    EXPECT_EQ(count_lines_starting(worker, "Message sending error"), 0u);
    for (const auto& line : messages_of(worker)) EXPECT_EQ(line.find("heartbeat"), std::string::npos) << line;
    expect_orderly_stop(worker);
}

// A server that takes connections and never answers: each queue call fails after its
// time-out (1.5 s here, 15 s in production), the heartbeat after its own (1 s, 10 s in
// production) without a line, and neither holds up the other.
TEST_F(FaultTest, ProjectServerThatNeverAnswersTimesOutEachCall) {
    site->start();
    server.set_fault(Endpoint::pending_bids, standins::Response::hang());
    server.set_fault(Endpoint::heartbeat, standins::Response::hang());
    WorkerProcess worker;
    auto env = environment();
    env["OSTRELLE_TEST_TIMINGS"] = short_timings(R"("queue_call_timeout_ms": 1500)");
    ASSERT_NO_FATAL_FAILURE(start_polling(worker, env));
    ASSERT_TRUE(server.wait_for(Endpoint::pending_bids, 1, 30s));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for_lines(worker, "API error: ", 1, 30s)) << worker.output();
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 1400ms);
    ASSERT_TRUE(wait_for_lines(worker, "API error: ", 2, 30s)) << worker.output();
    // Heartbeats went on beside the hung queue calls, each given up silently.
    EXPECT_GE(server.requests_to(Endpoint::heartbeat).size(), 2u);
    for (const auto& line : messages_of(worker)) EXPECT_EQ(line.find("heartbeat"), std::string::npos) << line;
    expect_orderly_stop(worker);
}

}  // namespace
}  // namespace ostrelle::faults
