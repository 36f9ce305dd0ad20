// Agent channel tests: connect, announce, reconnect schedule, closes and outages.
#include "channel_fixture.hpp"

#include <boost/json.hpp>

using namespace ostrelle;
using namespace std::string_literals;
using namespace ostrelle::shared;
using ostrelle::testing::ChannelTest;
using ostrelle::testing::without_timestamp;
using standins::LinkPolicy;

namespace {

std::vector<std::string> reconnect_lines(const std::vector<std::string>& info) {
    std::vector<std::string> out;
    for (const auto& line : info)
        if (line.starts_with("WS reconnecting")) out.push_back(line);
    return out;
}

// Attempts are numbered from 1 in the order of the waits: {5, 10} gives "in 5s (attempt 1)" and
// "in 10s (attempt 2)". The seconds are the nominal ones, whatever length the timings give a
// back-off second.
std::vector<std::string> schedule_lines(std::initializer_list<unsigned> waits) {
    std::vector<std::string> out;
    unsigned attempt = 0;
    for (unsigned wait : waits) out.push_back(fmt::format("WS reconnecting bidder in {}s (attempt {})", wait, ++attempt));
    return out;
}

}  // namespace

TEST_F(ChannelTest, EnvelopesArriveInKeyOrderAsAsciiAfterOnline) {
    auto client = make_client();
    run([&]() -> task<void> {
        co_await client->send_status("busy"s);  // before start: dropped
        client->start();
        EXPECT_TRUE(co_await wait_for_messages(1));
        EXPECT_TRUE(client->connected());
        // Built outside the co_await expressions: GCC 12 rejects initializer lists there.
        const boost::json::object traceback{{"traceback", "line 1\nline 2"}};
        const boost::json::object detail{{"fl_id", 7}, {"title", "Caf\xC3\xA9"}, {"amount", 80.5}};
        co_await client->send_log("info"s, "FL#7 \xE2\x80\x94 bid placed \xF0\x9F\x9A\x80"s, traceback);
        co_await client->send_log("warning"s, "plain"s, {});
        co_await client->send_status("busy"s, "place_bid"s, detail);
        co_await client->send_status("idle"s, ""s, {});
        co_await client->send_heartbeat();
        // Six messages are the "online" status plus the five sends after it. The status sent
        // before start() would make a seventh.
        EXPECT_TRUE(co_await wait_for_messages(6));
        co_await client->stop();
    });
    const auto messages = endpoint.messages();
    ASSERT_EQ(messages.size(), 6u);
    const std::string head = R"({"type": "%s", "component": "bidder", "instance_id": "bidder-test", "data": )";
    auto expect = [&](std::string type, std::string data) {
        std::string h = head;
        // The %s is replaced by hand, two characters at its position; head is no format string,
        // and its braces are plain JSON.
        h.replace(h.find("%s"), 2, type);
        return h + data + R"(, "timestamp": "T"})";
    };
    // Whole texts are compared, not parsed objects, because key order, spacing and escapes are
    // part of what is tested. Only the timestamp varies and is masked.
    EXPECT_EQ(without_timestamp(messages[0].text), expect("status", R"({"status": "online"})"));
    EXPECT_EQ(without_timestamp(messages[1].text),
              expect("log", R"({"level": "info", "message": "FL#7 \u2014 bid placed \ud83d\ude80", )"
                            R"("extra": {"traceback": "line 1\nline 2"}})"));
    // The empty extra object passed to send_log() leaves no "extra" key behind.
    EXPECT_EQ(without_timestamp(messages[2].text), expect("log", R"({"level": "warning", "message": "plain"})"));
    EXPECT_EQ(without_timestamp(messages[3].text),
              expect("status", R"({"status": "busy", "task": "place_bid", )"
                               R"("detail": {"fl_id": 7, "title": "Caf\u00e9", "amount": 80.5}})"));
    EXPECT_EQ(without_timestamp(messages[4].text), expect("status", R"({"status": "idle"})"));
    EXPECT_EQ(without_timestamp(messages[5].text), expect("heartbeat", "{}"));
}

TEST_F(ChannelTest, NeverConnectedWaitsFollowTheScheduleAndKeepGrowingAttempts) {
    for (const auto kind : {LinkPolicy::Kind::refuse, LinkPolicy::Kind::drop}) {
        // Without this the "(attempt 6)" line of the first policy would satisfy the wait of the
        // second one at once.
        channel_log->records.clear();
        endpoint.set_policy({kind});
        auto client = make_client();
        run([&]() -> task<void> {
            client->start();
            // The line comes before the sixth wait, so five have passed: 5+10+30+60+60 = 165
            // back-off seconds, or 330 ms at 2 ms each, well inside the 5 s limit of the wait.
            EXPECT_TRUE(co_await wait_for_line("(attempt 6)"s));
            co_await client->stop();
        });
        auto lines = reconnect_lines(channel_log->messages(log::Level::info));
        // A seventh line may slip in before the stop and is cut off. Were there fewer than six,
        // the padding with empty strings would make the comparison fail.
        lines.resize(6);
        EXPECT_EQ(lines, schedule_lines({5, 10, 30, 60, 60, 60})) << static_cast<int>(kind);
        EXPECT_GE(channel_log->count_containing("WS connect failed for bidder: "), 6u);
        EXPECT_EQ(client->connected(), false);
    }
}

TEST_F(ChannelTest, AHttpsBaseFailsEveryAttemptAsAnInvalidUrl) {
    auto client = make_client("k", "https://127.0.0.1:1/ws/agent");
    run([&]() -> task<void> {
        client->start();
        EXPECT_TRUE(co_await wait_for_line("(attempt 2)"s));
        co_await client->stop();
    });
    const auto warnings = channel_log->messages(log::Level::warning);
    ASSERT_GE(warnings.size(), 2u);
    EXPECT_TRUE(warnings[0].starts_with("WS connect failed for bidder: ")) << warnings[0];
    // A refused connection would log a connect failure too, so the reason is checked to show that
    // the scheme of the URL was what failed.
    EXPECT_NE(warnings[0].find("not a valid WebSocket URL"), std::string::npos) << warnings[0];
}

TEST_F(ChannelTest, EveryLinkStartsWithOnlineAndALostLinkRestartsTheSchedule) {
    auto client = make_client();
    run([&]() -> task<void> {
        client->start();
        EXPECT_TRUE(co_await wait_for_messages(1));
        // A normal closure by the server: no "closed" line, retried after the first wait.
        endpoint.close_links(1000);
        EXPECT_TRUE(co_await wait_for_messages(2));
        // An abnormal end, then two refused attempts.
        endpoint.set_policy({LinkPolicy::Kind::refuse});
        // The refusal is in place before the links drop. The first retry follows after about 10 ms
        // (5 × 2 ms) and could otherwise be accepted, which would restart the schedule.
        endpoint.drop_links();
        // The drop leads to attempt 1, and the two refusals to attempts 2 and 3. The third wait,
        // 30 × 2 ms = 60 ms, leaves time to accept again before the next connect.
        EXPECT_TRUE(co_await wait_for_line("(attempt 3)"s));
        endpoint.set_policy({LinkPolicy::Kind::accept});
        EXPECT_TRUE(co_await wait_for_messages(3));
        co_await client->stop();
    });
    const auto messages = endpoint.messages();
    ASSERT_EQ(messages.size(), 3u);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // Links are numbered from 1, and the refused attempts take no number: the third message
        // comes from link 3, although two attempts failed before it.
        EXPECT_EQ(messages[i].link, i + 1);
        EXPECT_NE(messages[i].text.find(R"("data": {"status": "online"})"), std::string::npos);
    }
    // Attempt 1 appears twice because the second link was opened in between, which sets the count
    // back. The refused attempts open no link, so the waits grow from there.
    EXPECT_EQ(reconnect_lines(channel_log->messages(log::Level::info)),
              (std::vector<std::string>{"WS reconnecting bidder in 5s (attempt 1)",
                                        "WS reconnecting bidder in 5s (attempt 1)",
                                        "WS reconnecting bidder in 10s (attempt 2)",
                                        "WS reconnecting bidder in 30s (attempt 3)"}));
    EXPECT_EQ(channel_log->count_containing("WS connection closed for bidder"), 1u);
    EXPECT_EQ(channel_log->count_containing("WS connected: bidder"), 3u);
}

TEST_F(ChannelTest, OnlyAnAbnormalEndOfTheLinkIsLoggedAsClosed) {
    struct Case {
        std::string name;
        std::function<void(standins::AgentEndpoint&)> end_link;
        bool logged_closed;
    };
    const std::vector<Case> cases = {
        {"close 1000", [](auto& e) { e.close_links(1000); }, false},
        {"close 1001", [](auto& e) { e.close_links(1001); }, false},
        {"close frame without a code", [](auto& e) { e.close_links_without_code(); }, false},
        {"close 1011", [](auto& e) { e.close_links(1011); }, true},
        {"close 4000", [](auto& e) { e.close_links(4000); }, true},
        {"TCP connection dropped", [](auto& e) { e.drop_links(); }, true},
    };
    for (const auto& c : cases) {
        channel_log->records.clear();
        auto client = make_client();
        // The endpoint is shared by all cases and keeps its messages, so the "online" of this
        // case's link is the one after those already there.
        const auto before = endpoint.messages().size();
        run([&]() -> task<void> {
            client->start();
            EXPECT_TRUE(co_await wait_for_messages(before + 1)) << c.name;
            c.end_link(endpoint);
            // Waiting for the reconnect line makes sure the end of the link has been dealt with
            // before the lines are counted below.
            EXPECT_TRUE(co_await wait_for_line("WS reconnecting bidder in 5s (attempt 1)"s)) << c.name;
            co_await client->stop();
        });
        EXPECT_EQ(channel_log->count_containing("WS connection closed for bidder"), c.logged_closed ? 1u : 0u) << c.name;
        EXPECT_EQ(channel_log->count_containing("WS connection error"), 0u) << c.name;
    }
}

TEST_F(ChannelTest, AServerThatClosesAtOnceIsRetriedAfterTheFirstWaitEachTime) {
    endpoint.set_policy({LinkPolicy::Kind::close_at_once, 4000});
    auto client = make_client();
    run([&]() -> task<void> {
        client->start();
        // Three opened links have two waits between them, which is what the two lines checked
        // below need.
        EXPECT_TRUE(co_await wait_for_line("WS connected: bidder"s, 3));
        co_await client->stop();
    });
    const auto lines = reconnect_lines(channel_log->messages(log::Level::info));
    ASSERT_GE(lines.size(), 2u);
    // A link that opens resets the attempt count even if the server closes it straight away, so
    // the second wait is 5 s again and not 10 s.
    EXPECT_EQ(lines[0], "WS reconnecting bidder in 5s (attempt 1)");
    EXPECT_EQ(lines[1], "WS reconnecting bidder in 5s (attempt 1)");
}

// Calls back for every record of the logger it hangs on, inside the logging call.
class OnRecord final : public log::Handler {
public:
    explicit OnRecord(std::function<void(const log::Record&)> react) : react_(std::move(react)) {}
    void emit(const log::Record& record) override { react_(record); }

private:
    std::function<void(const log::Record&)> react_;
};

// The coroutine holds its parameters as references, so client and stopped must outlive it. The
// test waits for stopped before it leaves their scope.
task<void> stop_and_note(AgentWSClient& client, bool& stopped) {
    co_await client.stop();
    stopped = true;
}

TEST_F(ChannelTest, StopAsTheLinkOpensEndsPromptlyWhateverTheServerDoes) {
    // stop() begins inside the "WS connected" log call, so its close handshake starts
    // before the first read of the link; a server that closes at once races it too.
    for (const auto kind : {LinkPolicy::Kind::accept, LinkPolicy::Kind::close_at_once}) {
        channel_log->records.clear();
        endpoint.set_policy({kind, 4000});
        auto client = make_client();
        bool stopped = false;
        auto stop_on_connect = std::make_shared<OnRecord>([&](const log::Record& record) {
            // emit() is a plain function and cannot co_await, so the stop is spawned as a
            // coroutine of its own, and stopped is the only sign that it has ended.
            if (record.message == "WS connected: bidder") asio::co_spawn(loop, stop_and_note(*client, stopped), asio::detached);
        });
        log::get_logger("shared.ws_client").add_handler(stop_on_connect);
        run([&]() -> task<void> {
            client->start();
            EXPECT_TRUE(co_await wait_until([&] { return stopped; })) << static_cast<int>(kind);
        });
        // The handler refers to client and stopped, which end with this round, while the logger
        // lives on and would call it again on the next connect.
        log::get_logger("shared.ws_client").remove_handler(stop_on_connect);
        EXPECT_EQ(channel_log->records.back().message, "WS client stopped for bidder") << static_cast<int>(kind);
        EXPECT_EQ(channel_log->count_containing("WS connected: bidder"), 1u);
        EXPECT_EQ(reconnect_lines(channel_log->messages(log::Level::info)).size(), 0u);
        EXPECT_FALSE(client->connected());
    }
}

TEST_F(ChannelTest, StatusesWhileDownAreDroppedAndNotSentLater) {
    auto client = make_client();
    run([&]() -> task<void> {
        client->start();
        EXPECT_TRUE(co_await wait_for_messages(1));
        endpoint.set_policy({LinkPolicy::Kind::refuse});
        endpoint.drop_links();
        // The client learns of the drop some time after the server makes it. Until then a status
        // could still be written to the dying link instead of being dropped as not connected.
        EXPECT_TRUE(co_await wait_until([&] { return !client->connected(); }));
        co_await client->send_status("busy"s, "place_bid"s);
        co_await client->send_status("idle"s);
        endpoint.set_policy({LinkPolicy::Kind::accept});
        EXPECT_TRUE(co_await wait_for_messages(2));
        co_await client->send_status("idle"s);
        EXPECT_TRUE(co_await wait_for_messages(3));
        co_await client->stop();
        co_await client->send_status("busy"s);  // after stop: dropped
    });
    const auto messages = endpoint.messages();
    // "idle" is sent both during the outage and after it, so the count tells them apart: had the
    // two statuses sent while down been queued, there would be five messages.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_NE(messages[1].text.find(R"("status": "online")"), std::string::npos);
    EXPECT_NE(messages[2].text.find(R"("status": "idle")"), std::string::npos);
}

TEST_F(ChannelTest, StartTwiceMakesOneTaskAndStopWithoutStartOnlyLogsStopped) {
    auto idle = make_client();
    auto client = make_client();
    run([&]() -> task<void> {
        co_await idle->stop();
        client->start();
        client->start();
        EXPECT_TRUE(co_await wait_for_messages(1));
        co_await client->stop();
    });
    EXPECT_EQ(endpoint.attempts(), 1u);
    const auto info = channel_log->messages(log::Level::info);
    ASSERT_GE(info.size(), 3u);
    // Both clients share the component name, so the lines are told apart by order: this one comes
    // from idle, which was stopped before the other was started.
    EXPECT_EQ(info[0], "WS client stopped for bidder");
    // The starting line comes before the first attempt's lines.
    EXPECT_EQ(info[1], "WS client starting for bidder");
    EXPECT_TRUE(info[2].starts_with("WS connecting to ")) << info[2];
    EXPECT_EQ(channel_log->count_containing("WS client starting for bidder"), 1u);
}

TEST_F(ChannelTest, StopEndsPromptlyInEveryState) {
    struct Case {
        LinkPolicy::Kind policy;
        std::string reached;  // the line that shows the state was reached
    };
    const std::vector<Case> cases = {
        {LinkPolicy::Kind::accept, "WS connected: bidder"},            // connected
        {LinkPolicy::Kind::hang, "WS connecting to "},                 // opening, server silent
        {LinkPolicy::Kind::refuse, "WS reconnecting bidder in 5s"},    // waiting
    };
    for (const auto& c : cases) {
        channel_log->records.clear();
        endpoint.set_policy({c.policy});
        AgentChannelTimings slow = short_timings();
        slow.backoff_second = std::chrono::seconds(60);  // a wait that only a stop can end
        // With the usual 2 s the attempt against the silent server would time out by itself within
        // the 3 s allowed for the stop, and prove nothing.
        slow.open_timeout = std::chrono::seconds(60);
        AgentWSClient client(loop, "bidder", "bidder-test", endpoint.url(), "k", slow);
        const auto attempts_before = endpoint.attempts();
        run([&]() -> task<void> {
            client.start();
            EXPECT_TRUE(co_await wait_for_line(c.reached));
            if (c.policy == LinkPolicy::Kind::hang) {
                // The "connecting" line is logged before the server has seen anything. Waiting for
                // the attempt to be counted puts the stop in the middle of the opening; the count
                // runs on across cases, hence the comparison.
                EXPECT_TRUE(co_await wait_until([&] { return endpoint.attempts() > attempts_before; }));
            }
            co_await with_timeout(client.stop(), std::chrono::seconds(3), "stop() did not end promptly"s);
        });
        const auto& last = channel_log->records.back();
        EXPECT_EQ(last.message, "WS client stopped for bidder") << c.reached;
        EXPECT_EQ(channel_log->count_containing("WS connection closed"), 0u) << c.reached;
        EXPECT_FALSE(client.connected());
        if (c.policy == LinkPolicy::Kind::accept) {
            EXPECT_EQ(reconnect_lines(channel_log->messages(log::Level::info)).size(), 0u);
            // The endpoint runs on its own thread and may notice the closed link a little after
            // stop() returns, so its count is polled on the loop instead of read once.
            run([&]() -> task<void> { EXPECT_TRUE(co_await wait_until([&] { return endpoint.open_links() == 0; })); });
        }
    }
}

TEST_F(ChannelTest, TheKeyNeverReachesALogLine) {
    // The & and # need percent-encoding in a query, so the key looks different in the URL. The
    // search below uses "s3cr", the part that encoding leaves alone, and so catches both forms.
    const std::string key = "s3cr&t#key";
    auto capture_all = std::make_shared<ostrelle::testing::CapturedLog>();
    log::root().add_handler(capture_all);
    endpoint.set_policy({LinkPolicy::Kind::refuse});
    auto client = make_client(key);
    run([&]() -> task<void> {
        client->start();
        EXPECT_TRUE(co_await wait_for_line("(attempt 2)"s));
        co_await client->stop();
    });
    log::root().remove_handler(capture_all);
    ASSERT_FALSE(capture_all->records.empty());
    for (const auto& record : capture_all->records) {
        EXPECT_EQ(record.message.find("s3cr"), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find("?key="), std::string::npos) << record.message;
    }
    // One line for each of the two attempts. The third would follow 10 × 2 ms = 20 ms after the
    // awaited line, and the stop comes before that.
    EXPECT_EQ(channel_log->count_containing("WS connecting to " + endpoint.url() + "/bidder-test"), 2u);
    ASSERT_FALSE(endpoint.link_targets().empty());
    // Unencoded, the & would begin another query parameter and the # a fragment, and the server
    // would see a shortened key.
    EXPECT_EQ(endpoint.link_targets()[0], "/ws/agent/bidder-test?key=s3cr%26t%23key");
}
