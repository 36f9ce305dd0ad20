// Faults of the agent endpoint under a running worker: refused, closed or dropped
// links, frames cut short, floods and junk. The channel copes on its own; the bids and
// messages go on as if it were healthy.
#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tests/faults/fault_fixture.hpp"
#include "tests/faults/shared_worker.hpp"

namespace ostrelle::faults {
namespace {

namespace json = boost::json;
using standins::AgentEndpoint;
using standins::LinkPolicy;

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

// One bid and one message for the worker to place and send under the fault.
void queue_one_bid(standins::ProjectServerStandin& server) {
    server.set_pending_bids(json::parse(
        R"([{"id": "a1", "freelancer_project_id": 801, "title": "Channel", "bid_amount": 80, "description": "Hi"}])"));
}

void queue_one_message(standins::ProjectServerStandin& server) {
    server.set_pending_messages(
        json::parse(R"([{"id": "a2", "freelancer_project_id": 802, "title": "Channel", "message": "Hello"}])"));
}

// What every case checks first, whatever the endpoint does: the bid and the message are
// placed, sent and reported, no handler failed, and the worker polls on. Reads the
// console from line first_line on, the site's record past the bids and messages it held
// before.
void expect_the_work_goes_on(standins::ProjectServerStandin& server, standins::MarketplaceStandin& site,
                             const WorkerProcess& worker, std::size_t first_line, const standins::SiteRecord& before) {
    const auto reported = [&](Endpoint e) { return server.wait_for(e, 1, 180s).has_value(); };
    ASSERT_TRUE(reported(Endpoint::bid_placed)) << worker.output() << worker.errors();
    ASSERT_TRUE(reported(Endpoint::message_sent)) << worker.output() << worker.errors();
    ASSERT_TRUE(wait_for_lines(worker, "FL#802 \u2014 message sent", 1, 60s, first_line)) << worker.output();
    EXPECT_EQ(count_lines_starting(worker, "FL#801 \u2014 bid placed and marked (sponsored)", first_line), 1u)
        << worker.output();
    const auto record = site.record();
    EXPECT_EQ(record.bids.size(), before.bids.size() + 1);
    EXPECT_EQ(record.messages.size(), before.messages.size() + 1);
    EXPECT_EQ(count_lines_starting(worker, "Unexpected error", first_line), 0u) << worker.output();
    EXPECT_EQ(count_lines_starting(worker, "Message sending error", first_line), 0u) << worker.output();
    EXPECT_EQ(count_lines_starting(worker, "Error in WS message handler", first_line), 0u) << worker.output();

    // Polls on: two more cycles.
    const auto cycles = server.requests_to(Endpoint::pending_bids).size();
    ASSERT_TRUE(server.wait_for(Endpoint::pending_bids, cycles + 2, 60s)) << worker.output();
}

// A fault in place before the worker starts, for every link it tries: no link ever
// holds, and the channel keeps trying on its schedule.
struct StartFault {
    const char* name;
    void (*before_start)(AgentEndpoint&);
    // The second "WS reconnecting" line, which shows where the back-off schedule stands.
    const char* second_retry;
};

// The case's name in test listings, instead of the record's bytes.
void PrintTo(const StartFault& fault, std::ostream* out) { *out << fault.name; }

// These need a worker of their own: the fault is there from its start, before its
// channel ever held a link, and the stop comes while the channel waits to retry.
class AgentEndpointFaultTest : public FaultTest, public ::testing::WithParamInterface<StartFault> {};

// The channel announces the worker's state over the endpoint, but the work never
// depends on it: one bid and one message are placed, sent and reported whatever the
// endpoint does, the worker keeps polling, and SIGTERM stops it in order.
TEST_P(AgentEndpointFaultTest, BidsAndMessagesGoOnAndTheChannelCopes) {
    const auto& c = GetParam();
    site->start();
    queue_one_bid(server);
    queue_one_message(server);
    c.before_start(endpoint);
    WorkerProcess worker;
    worker.start(environment(short_timings(QUICK_BROWSER_TIMINGS)));
    ASSERT_NO_FATAL_FAILURE(expect_the_work_goes_on(server, *site, worker, 0, {}));

    ASSERT_TRUE(wait_for_lines(worker, "WS connecting to", 3, 90s)) << worker.output();
    if (c.before_start != stop_listening) {
        EXPECT_TRUE(endpoint.wait_for_attempts(3, 30s));
    }
    std::vector<std::string> retries;
    for (const auto& line : messages_of(worker))
        if (line.starts_with("WS reconnecting bidder")) retries.push_back(line);
    ASSERT_GE(retries.size(), 2u) << worker.output();
    EXPECT_EQ(retries[1], c.second_retry) << worker.output();
    expect_orderly_stop(worker);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, AgentEndpointFaultTest,
    ::testing::Values(
        // Never connected: the waits grow, 5 s then 10 s.
        StartFault{"Refused", stop_listening, "WS reconnecting bidder in 10s (attempt 2)"},
        StartFault{"TcpAcceptedThenDroppedAtOnce", drop_connections_at_once,
                   "WS reconnecting bidder in 10s (attempt 2)"},
        // Each link opens, so the schedule starts anew: every 5 s.
        StartFault{"AcceptedThenClosedAtOnce", close_links_at_once, "WS reconnecting bidder in 5s (attempt 1)"}),
    [](const auto& info) { return std::string(info.param.name); });

// What the channel must do about a fault on its open link.
enum class Link {
    // The link stays up and carries the worker's lines after the fault.
    stays_up,
    // The link ends abnormally and the next one opens after the 5 s back-off.
    opens_again,
};

// A fault on the open link while a bid is under way.
struct LinkFault {
    const char* name;
    void (*during_bid)(AgentEndpoint&);
    Link link;
    // Messages of the fault that the endpoint must get written whole, which it can only
    // when the worker goes on reading.
    std::size_t written_whole = 0;
};

void PrintTo(const LinkFault& fault, std::ostream* out) { *out << fault.name; }

// These share one worker: each begins on a healthy open link and ends on one (the same,
// or the one that replaced it), as the next one begins.
class AgentEndpointLinkFaultTest : public SharedWorkerTest, public ::testing::WithParamInterface<LinkFault> {};

// The same with the fault on the link that is up while a bid is under way; the worker's
// stop in order is checked once the suite has run.
TEST_P(AgentEndpointLinkFaultTest, BidsAndMessagesGoOnAndTheChannelCopes) {
    const auto& c = GetParam();
    // The link of this case; a case before may have had it replaced, and the new one
    // may still be on its way.
    ASSERT_TRUE(endpoint.wait_for_open_links(1, 90s)) << worker.output();
    const auto link = endpoint.accepted_links();
    const auto attempts = endpoint.attempts();
    const auto messages_before = endpoint.messages().size();
    const auto before = site.record();
    queue_one_bid(server);
    ASSERT_TRUE(site.server().wait_for_request([](const standins::Request& r) { return r.path == "/projects/801"; },
                                               STARTED_WITHIN))
        << worker.output() << worker.errors();
    // The cycle under way fetches the message queue once the bid is done, so the message
    // comes after the bid, as for a worker that found both at once; queued together, a
    // cycle that fetched the empty bid queue just before could take the message first.
    queue_one_message(server);
    const auto fault_sent_at = endpoint.sent();
    c.during_bid(endpoint);

    ASSERT_NO_FATAL_FAILURE(expect_the_work_goes_on(server, site, worker, first_line, before));

    const auto on_link = [](std::size_t number, const std::string& text) {
        return [number, text](const standins::ReceivedMessage& m) {
            return m.link == number && m.text.find(text) != std::string::npos;
        };
    };
    switch (c.link) {
        case Link::stays_up: {
            EXPECT_TRUE(endpoint.wait_for_sent(fault_sent_at + c.written_whole, 120s))
                << "the worker stopped reading: " << endpoint.sent() - fault_sent_at << " of " << c.written_whole
                << " messages written";
            EXPECT_EQ(endpoint.attempts(), attempts);
            EXPECT_EQ(endpoint.open_links(), 1u);
            EXPECT_EQ(count_lines_starting(worker, "WS connection closed", first_line), 0u) << worker.output();
            // The worker's line about the message, logged after the fault, came over the link.
            const auto messages = endpoint.messages();
            EXPECT_TRUE(std::any_of(messages.begin() + static_cast<std::ptrdiff_t>(messages_before), messages.end(),
                                    on_link(link, "message sent")))
                << "not forwarded on the link";
            break;
        }
        case Link::opens_again:
            ASSERT_TRUE(endpoint.wait_for_attempts(attempts + 1, 90s)) << worker.output();
            EXPECT_TRUE(endpoint.wait_for_message(on_link(link + 1, R"("status": "online")"), 90s))
                << "no \"online\" on the next link\n" << worker.output();
            EXPECT_EQ(count_lines_starting(worker, "WS connection closed for bidder", first_line), 1u)
                << worker.output();
            EXPECT_EQ(count_lines_starting(worker, "WS reconnecting bidder in 5s (attempt 1)", first_line), 1u)
                << worker.output();
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, AgentEndpointLinkFaultTest,
                         ::testing::Values(LinkFault{"DroppedMidFrame", cut_a_frame, Link::opens_again},
                                           LinkFault{"Flooded", flood, Link::stays_up, FLOOD_SIZE},
                                           LinkFault{"JunkFrames", junk, Link::stays_up,
                                                     JUNK_TEXTS.size() + JUNK_BINARIES.size()},
                                           LinkFault{"TextFrameNotUtf8", text_that_is_not_utf8, Link::opens_again}),
                         [](const auto& info) { return std::string(info.param.name); });

// The shared worker's orderly stop, once the program's cases have run.
[[maybe_unused]] const auto* const stop_the_shared_worker = ::testing::AddGlobalTestEnvironment(new SharedWorkerStop);

}  // namespace
}  // namespace ostrelle::faults
