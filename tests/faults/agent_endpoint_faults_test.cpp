// Faults of the agent endpoint under a running worker: refused, closed or dropped
// links, frames cut short, floods and junk. The channel copes on its own; the bids and
// messages go on as if it were healthy.
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tests/faults/fault_fixture.hpp"

namespace ostrelle::faults {
namespace {

namespace json = boost::json;
using standins::AgentEndpoint;
using standins::LinkPolicy;

// What the channel must do about the fault.
enum class Link {
    // The first link stays up and carries the worker's lines after the fault.
    stays_up,
    // The link ends abnormally and a second one opens after the 5 s back-off.
    opens_again,
    // No link ever holds; the channel keeps trying on its schedule.
    keeps_trying,
};

struct EndpointFault {
    const char* name;
    // Before the worker starts: the endpoint's policy for every link, or no endpoint.
    void (*before_start)(AgentEndpoint&);
    // On the open link while the bid is under way; null when the fault is the policy.
    void (*during_bid)(AgentEndpoint&);
    Link link;
    // Messages of the fault that the endpoint must get written whole, which it can only
    // when the worker goes on reading.
    std::size_t written_whole = 0;
    // keeps_trying: the second "WS reconnecting" line, which shows where the back-off
    // schedule stands.
    const char* second_retry = "";
};

// The case's name in test listings, instead of the record's bytes.
void PrintTo(const EndpointFault& fault, std::ostream* out) { *out << fault.name; }

void nothing(AgentEndpoint&) {}

void stop_listening(AgentEndpoint& endpoint) { endpoint.stop(); }

void close_links_at_once(AgentEndpoint& endpoint) { endpoint.set_policy({LinkPolicy::Kind::close_at_once, 1000}); }

void drop_connections_at_once(AgentEndpoint& endpoint) { endpoint.set_policy({LinkPolicy::Kind::drop, 1000}); }

void cut_a_frame(AgentEndpoint& endpoint) {
    endpoint.push_task(json::object{{"before", "the cut"}});
    endpoint.cut_links_mid_frame(R"({"type": "task", "data": {"cut": ")" + std::string(500, 'x'));
}

// 80 MB, far more than Linux lets a loopback connection's two socket buffers grow to,
// so the endpoint can write it all only when the worker reads it all: every message
// type the server may push, and an unknown one.
constexpr std::size_t FLOOD_SIZE = 10000;
constexpr std::size_t FLOOD_PAYLOAD_BYTES = 8000;

void flood(AgentEndpoint& endpoint) {
    const std::string payload(FLOOD_PAYLOAD_BYTES, 'f');
    const json::object data{{"flood", true}, {"payload", payload}};
    const auto message = [&](std::string_view type) {
        return json::serialize(json::object{{"type", type}, {"data", data}});
    };
    for (const auto* type : {"task", "instruction", "pong", "dashboard-refresh"})
        endpoint.push_repeatedly(message(type), FLOOD_SIZE / 4);
}

// Frames that are whole and well-formed as WebSocket frames but not channel messages.
const std::vector<std::string> JUNK_TEXTS = {
    "not json {",
    "",
    "[1, 2, 3]",
    "42",
    "\"task\"",
    "null",
    R"({"type": 7, "data": {}})",
    R"({"type": null})",
    R"({"data": {"no": "type"}})",
    R"({"type": "task", "data": "a text, not an object"})",
    R"({"type": "instruction", "data": [1, {"nested": [null]}]})",
    R"({"type": "task")",
    std::string(100000, '[') + std::string(100000, ']'),
    "{\"type\": \"task\", \"data\": \"" + std::string(1 << 20, 'j') + "\"}",
};

const std::vector<std::string> JUNK_BINARIES = {
    std::string("\x00\xff\xfe\x01 binary junk", 16),
    R"({"type": "task", "data": {"sent as": "binary"}})",
};

void junk(AgentEndpoint& endpoint) {
    for (const auto& text : JUNK_TEXTS) endpoint.push(text);
    for (const auto& data : JUNK_BINARIES) endpoint.push_binary(data);
}

void text_that_is_not_utf8(AgentEndpoint& endpoint) { endpoint.push("{\"type\": \"task\", \"data\": \"\xff\xfe\xc0\"}"); }

class AgentEndpointFaultTest : public FaultTest, public ::testing::WithParamInterface<EndpointFault> {};

// The channel announces the worker's state over the endpoint, but the work never
// depends on it: one bid and one message are placed, sent and reported whatever the
// endpoint does, the worker keeps polling, and SIGTERM stops it in order.
TEST_P(AgentEndpointFaultTest, BidsAndMessagesGoOnAndTheChannelCopes) {
    const auto& c = GetParam();
    site->start();
    server.set_pending_bids(json::parse(
        R"([{"id": "a1", "freelancer_project_id": 801, "title": "Channel", "bid_amount": 80, "description": "Hi"}])"));
    server.set_pending_messages(
        json::parse(R"([{"id": "a2", "freelancer_project_id": 802, "title": "Channel", "message": "Hello"}])"));
    c.before_start(endpoint);
    WorkerProcess worker;
    worker.start(environment());

    std::size_t fault_sent_at = 0;
    if (c.during_bid) {
        ASSERT_TRUE(endpoint.wait_for_open_links(1, STARTED_WITHIN)) << worker.output() << worker.errors();
        ASSERT_TRUE(site->server().wait_for_request([](const standins::Request& r) { return r.path == "/projects/801"; },
                                                    STARTED_WITHIN))
            << worker.output() << worker.errors();
        fault_sent_at = endpoint.sent();
        c.during_bid(endpoint);
    }

    const auto reported = [&](Endpoint e) { return server.wait_for(e, 1, 180s).has_value(); };
    ASSERT_TRUE(reported(Endpoint::bid_placed)) << worker.output() << worker.errors();
    ASSERT_TRUE(reported(Endpoint::message_sent)) << worker.output() << worker.errors();
    ASSERT_TRUE(wait_for_lines(worker, "FL#802 \u2014 message sent", 1, 60s)) << worker.output();
    EXPECT_EQ(count_lines_starting(worker, "FL#801 \u2014 bid placed and marked (sponsored)"), 1u) << worker.output();
    const auto record = site->record();
    EXPECT_EQ(record.bids.size(), 1u);
    EXPECT_EQ(record.messages.size(), 1u);
    EXPECT_EQ(count_lines_starting(worker, "Unexpected error"), 0u) << worker.output();
    EXPECT_EQ(count_lines_starting(worker, "Message sending error"), 0u) << worker.output();
    EXPECT_EQ(count_lines_starting(worker, "Error in WS message handler"), 0u) << worker.output();

    // Polls on: two more cycles.
    const auto cycles = server.requests_to(Endpoint::pending_bids).size();
    ASSERT_TRUE(server.wait_for(Endpoint::pending_bids, cycles + 2, 60s)) << worker.output();

    const auto on_link = [&](std::size_t link, const std::string& text) {
        return [&endpoint = endpoint, link, text] {
            for (const auto& m : endpoint.messages())
                if (m.link == link && m.text.find(text) != std::string::npos) return true;
            return false;
        };
    };
    switch (c.link) {
        case Link::stays_up:
            EXPECT_TRUE(endpoint.wait_for_sent(fault_sent_at + c.written_whole, 120s))
                << "the worker stopped reading: " << endpoint.sent() - fault_sent_at << " of " << c.written_whole
                << " messages written";
            EXPECT_EQ(endpoint.attempts(), 1u);
            EXPECT_EQ(endpoint.open_links(), 1u);
            EXPECT_EQ(count_lines_starting(worker, "WS connection closed"), 0u) << worker.output();
            // The worker's line about the message, logged after the fault, came over the link.
            EXPECT_TRUE(on_link(1, "message sent")()) << "not forwarded on the first link";
            break;
        case Link::opens_again: {
            ASSERT_TRUE(endpoint.wait_for_attempts(2, 90s)) << worker.output();
            const auto online_on_second = on_link(2, R"("status": "online")");
            const auto deadline = std::chrono::steady_clock::now() + 90s;
            while (!online_on_second() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
            EXPECT_TRUE(online_on_second()) << "no \"online\" on a second link\n" << worker.output();
            EXPECT_EQ(count_lines_starting(worker, "WS connection closed for bidder"), 1u) << worker.output();
            EXPECT_EQ(count_lines_starting(worker, "WS reconnecting bidder in 5s (attempt 1)"), 1u) << worker.output();
            break;
        }
        case Link::keeps_trying: {
            ASSERT_TRUE(wait_for_lines(worker, "WS connecting to", 3, 90s)) << worker.output();
            if (c.before_start != stop_listening) {
                EXPECT_TRUE(endpoint.wait_for_attempts(3, 30s));
            }
            std::vector<std::string> retries;
            for (const auto& line : messages_of(worker))
                if (line.starts_with("WS reconnecting bidder")) retries.push_back(line);
            ASSERT_GE(retries.size(), 2u) << worker.output();
            EXPECT_EQ(retries[1], c.second_retry) << worker.output();
            break;
        }
    }
    expect_orderly_stop(worker);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, AgentEndpointFaultTest,
    ::testing::Values(
        // Never connected: the waits grow, 5 s then 10 s.
        EndpointFault{"Refused", stop_listening, nullptr, Link::keeps_trying, 0,
                      "WS reconnecting bidder in 10s (attempt 2)"},
        EndpointFault{"TcpAcceptedThenDroppedAtOnce", drop_connections_at_once, nullptr, Link::keeps_trying, 0,
                      "WS reconnecting bidder in 10s (attempt 2)"},
        // Each link opens, so the schedule starts anew: every 5 s.
        EndpointFault{"AcceptedThenClosedAtOnce", close_links_at_once, nullptr, Link::keeps_trying, 0,
                      "WS reconnecting bidder in 5s (attempt 1)"},
        EndpointFault{"DroppedMidFrame", nothing, cut_a_frame, Link::opens_again, 0, ""},
        EndpointFault{"Flooded", nothing, flood, Link::stays_up, FLOOD_SIZE, ""},
        EndpointFault{"JunkFrames", nothing, junk, Link::stays_up, JUNK_TEXTS.size() + JUNK_BINARIES.size(), ""},
        EndpointFault{"TextFrameNotUtf8", nothing, text_that_is_not_utf8, Link::opens_again, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrelle::faults
