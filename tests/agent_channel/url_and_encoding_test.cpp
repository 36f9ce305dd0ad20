// Agent channel URL and envelope encoding tests.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "runtime/json_encode.hpp"
#include "shared/agent_channel/agent_ws_client.hpp"

using namespace ostrelle;
using namespace ostrelle::shared;

// Pins the exact text of the agent channel's WebSocket address, its form for logs, its timestamps
// and its ASCII JSON. Tables of inputs and expected strings are walked with non-fatal checks, so
// one wrong row does not hide the others. Nothing here needs a server: the one client is only
// constructed, and its event loop is polled to show that no work was queued.
TEST(AgentChannelUrl, BuiltFromBaseInstanceAndKey) {
    struct Case {
        std::string base, instance, key, expected;
    };
    const std::vector<Case> cases = {
        {"wss://host/ws/agent", "bidder-a", "k1", "wss://host/ws/agent/bidder-a?key=k1"},
        {"wss://host/ws/agent///", "bidder-a", "k1", "wss://host/ws/agent/bidder-a?key=k1"},
        {"wss://host/ws/agent", "bidder-a", "", "wss://host/ws/agent/bidder-a?key="},
        // A key cannot add query parameters or a fragment.
        {"ws://127.0.0.1:9/ws/agent", "b", "a&admin=1#x", "ws://127.0.0.1:9/ws/agent/b?key=a%26admin%3D1%23x"},
        {"ws://h/ws/agent", "b", "k+ /?", "ws://h/ws/agent/b?key=k%2B%20%2F%3F"},
    };
    for (const auto& c : cases) EXPECT_EQ(build_ws_url(c.base, c.instance, c.key), c.expected) << c.base;
}

TEST(AgentChannelUrl, LoggedFormStopsBeforeTheQuery) {
    // The cut is at the first question mark; searching from the end would keep "?key=secret" in
    // the logged text.
    EXPECT_EQ(url_without_query("wss://host/ws/agent/b?key=secret?more"), "wss://host/ws/agent/b");
    EXPECT_EQ(url_without_query("wss://host/ws/agent/b"), "wss://host/ws/agent/b");
}

TEST(AgentChannelUrl, ConstructorDefaultsTheInstanceIdAndDoesNoIo) {
    char host[256] = {};
    // The zeroed buffer and the byte held back keep the name terminated even if gethostname fills
    // all the space it is given.
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    asio::io_context loop;
    const AgentWSClient unnamed(loop, "bidder", "", "ws://127.0.0.1:1/ws/agent/", "k");
    EXPECT_EQ(unnamed.instance_id, std::string("bidder-") + host);
    EXPECT_EQ(unnamed.ws_url, std::string("ws://127.0.0.1:1/ws/agent/bidder-") + host + "?key=k");
    EXPECT_FALSE(unnamed.connected());
    // poll() runs whatever is ready without blocking and returns how many handlers ran, so 0 means
    // the constructor left nothing ready on the loop.
    EXPECT_EQ(loop.poll(), 0u);
}

TEST(AgentChannelTimestamp, MicrosecondsOrNoFraction) {
    using namespace std::chrono;
    const sys_seconds whole = sys_days{year{2024} / 5 / 1} + hours{12} + minutes{3} + seconds{4};
    EXPECT_EQ(now_iso(whole), "2024-05-01T12:03:04+00:00");
    // The fraction is padded to six digits: 120 microseconds is .000120, not .120.
    EXPECT_EQ(now_iso(whole + microseconds{120}), "2024-05-01T12:03:04.000120+00:00");
    EXPECT_EQ(now_iso(whole + microseconds{999999}), "2024-05-01T12:03:04.999999+00:00");
}

TEST(JsonEncodeAscii, WritesAsciiWithSpacedSeparatorsInMemberOrder) {
    struct Case {
        boost::json::value value;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {boost::json::object{{"type", "log"}, {"a", 1}, {"b", boost::json::array{1, true, nullptr}}},
         R"({"type": "log", "a": 1, "b": [1, true, null]})"},
        {"FL#1 \xE2\x80\x94 done", R"("FL#1 \u2014 done")"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", R"("caf\u00e9 \ud83d\ude00")"},
        {"quote \" back \\ nl \n tab \t bell \x07 del \x7F", R"("quote \" back \\ nl \n tab \t bell \u0007 del \u007f")"},
        {"bad \xFF byte", R"("bad \ufffd byte")"},
        {boost::json::object{{"amount", 150}, {"price", 150.0}, {"half", 80.5}},
         R"({"amount": 150, "price": 150.0, "half": 80.5})"},
        {boost::json::object{}, "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::encode_ascii(c.value), c.expected);
}

TEST(JsonEncodeAscii, NonFiniteNumbersCannotBeEncoded) {
    // JSON has no literal for infinity, so the encoder has to throw rather than write text that
    // parsers refuse.
    EXPECT_THROW(json::encode_ascii(boost::json::value(std::numeric_limits<double>::infinity())), json::EncodeError);
}
