// Agent channel log sink tests: which lines go over the link and in what form.
#include "channel_fixture.hpp"

#include <boost/json.hpp>

using namespace ostrelle;
using namespace std::string_literals;
using namespace ostrelle::shared;
using ostrelle::testing::ChannelTest;

namespace {

// Hangs a WebSocketLogHandler on a logger, writes log lines and checks what the endpoint received,
// then covers the opposite direction, from pushed messages to registered callbacks. A line passes
// the logger's level, the sink and the client, and arrives as a "log" message after the "online"
// status that opens a link; it is lost if there is no link or the loop is not running. Tests of
// dropped lines rely on order and counts: a line that should be lost is followed by one that must
// arrive, or by a short pause, before the messages are read.
boost::json::object data_of(const standins::ReceivedMessage& message) {
    return boost::json::parse(message.text).as_object().at("data").as_object();
}

// "online", or the message of a forwarded log line.
std::string gist(const standins::ReceivedMessage& message) {
    // Kept in a local because data_of() returns by value and the status pointer below points into
    // it.
    const auto data = data_of(message);
    if (const auto* status = data.if_contains("status")) return std::string(status->as_string());
    return std::string(data.at("message").as_string());
}

// Hangs a sink on a logger for the life of the object.
struct AttachedSink {
    AttachedSink(log::Logger& logger, AgentWSClient& client)
        : logger(logger), sink(std::make_shared<WebSocketLogHandler>(client)) {
        // Tests declare this object after the client, so it is destroyed first and the logger is
        // rid of the sink before the client it writes to is gone.
        logger.add_handler(sink);
    }
    ~AttachedSink() { logger.remove_handler(sink); }
    log::Logger& logger;
    std::shared_ptr<WebSocketLogHandler> sink;
};

}  // namespace

TEST_F(ChannelTest, SinkOnTheWorkerLoggerForwardsItsLinesAndItsChildrensOnly) {
    auto client = make_client();
    log::get_logger("bidder").set_level(log::Level::info);
    // The level lets the line through, so its absence shows that the sink's place in the logger
    // tree kept it out and not the level.
    log::get_logger("shared.sentry").set_level(log::Level::info);
    AttachedSink attached(log::get_logger("bidder"), *client);
    run([&]() -> task<void> {
        client->start();
        EXPECT_TRUE(co_await wait_for_messages(1));
        // Logged ahead of the lines that are expected: messages keep their order, so if it were
        // forwarded it would take the place of messages[1].
        log::get_logger("shared.sentry").info("not forwarded: not below bidder");
        log::get_logger("bidder").info("FL#5 \xE2\x80\x94 bid placed and marked (sponsored)");
        log::get_logger("bidder.browser").warning("page slow");
        log::get_logger("bidder").debug("below the logger's level");
        EXPECT_TRUE(co_await wait_for_messages(3));
        co_await client->stop();
    });
    const auto messages = endpoint.messages();
    ASSERT_EQ(messages.size(), 3u);
    // The whole object is compared, which also shows that an ordinary line carries neither an
    // "extra" nor the name of its logger.
    EXPECT_EQ(data_of(messages[1]), (boost::json::object{{"level", "info"},
                                                         {"message", "FL#5 \xE2\x80\x94 bid placed and marked (sponsored)"}}));
    EXPECT_EQ(data_of(messages[2]), (boost::json::object{{"level", "warning"}, {"message", "page slow"}}));
    // data_of() has undone the escapes, so the ASCII form on the wire is checked in the raw text.
    EXPECT_NE(messages[1].text.find("\\u2014"), std::string::npos);
}

TEST_F(ChannelTest, SinkOnTheRootSuppressesTheChannelsOwnLoggerByExactName) {
    auto client = make_client();
    log::get_logger("shared.ws_client.child").set_level(log::Level::info);
    // On the root the sink is offered the channel's own lines as well, including those about
    // connecting and stopping, and the count of two below shows that none of them goes out.
    AttachedSink attached(log::root(), *client);
    run([&]() -> task<void> {
        client->start();
        EXPECT_TRUE(co_await wait_for_messages(1));
        log::get_logger("shared.ws_client").warning("own line");
        // The name begins with the suppressed one. A filter by prefix or by subtree would drop
        // this line too, and the wait for the second message would fail.
        log::get_logger("shared.ws_client.child").warning("child line");
        EXPECT_TRUE(co_await wait_for_messages(2));
        co_await client->stop();
    });
    const auto messages = endpoint.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(data_of(messages[1]).at("message"), "child line");
}

TEST_F(ChannelTest, ARecordWithAFailureCarriesItsReportAsTraceback) {
    auto client = make_client();
    log::get_logger("bidder").set_level(log::Level::info);
    AttachedSink attached(log::get_logger("bidder"), *client);
    run([&]() -> task<void> {
        client->start();
        EXPECT_TRUE(co_await wait_for_messages(1));
        try {
            try {
                throw std::runtime_error("socket reset");
            } catch (...) {
                // throw_with_nested() stores the runtime_error being handled inside the new
                // logic_error, so the report has an outer and an inner cause to show.
                std::throw_with_nested(std::logic_error("bid report failed"));
            }
        } catch (...) {
            // current_exception() gives the failure only while it is being handled, so the call
            // belongs inside the catch block.
            log::get_logger("bidder").error("Unexpected error: bid report failed", std::current_exception());
        }
        // The same level without an exception: it shows that the "extra" checked below comes from
        // the failure and not from the error level.
        log::get_logger("bidder").error("FL#9 \xE2\x80\x94 failed: no button");
        EXPECT_TRUE(co_await wait_for_messages(3));
        co_await client->stop();
    });
    const auto messages = endpoint.messages();
    ASSERT_EQ(messages.size(), 3u);
    const auto with_failure = data_of(messages[1]);
    EXPECT_EQ(with_failure.at("level"), "error");
    const std::string traceback(with_failure.at("extra").at("traceback").as_string());
    EXPECT_NE(traceback.find("bid report failed"), std::string::npos) << traceback;
    EXPECT_NE(traceback.find("socket reset"), std::string::npos) << traceback;
    EXPECT_NE(traceback.find('\n'), std::string::npos) << traceback;
    EXPECT_FALSE(data_of(messages[2]).contains("extra"));
}

TEST_F(ChannelTest, RecordsAreDroppedWithoutARunningLoopOrALink) {
    auto client = make_client();
    log::get_logger("bidder").set_level(log::Level::info);
    AttachedSink attached(log::get_logger("bidder"), *client);
    run([&]() -> task<void> {
        log::get_logger("bidder").info("before the link: dropped");
        client->start();
        EXPECT_TRUE(co_await wait_for_messages(1));
        // The body ends with the client started and its link open. run() returns, and nothing
        // drives the loop until the second run() below.
        co_return;
    });
    // The loop is not running now: the record must not be queued for later either.
    log::get_logger("bidder").info("no running loop: dropped");
    // join() makes sure the line has been logged before the loop runs again, so a record wrongly
    // queued by the other thread would arrive ahead of "forwarded".
    std::thread([&] { log::get_logger("bidder").info("another thread: dropped"); }).join();
    run([&]() -> task<void> {
        log::get_logger("bidder").info("forwarded");
        EXPECT_TRUE(co_await wait_for_messages(2));
        co_await client->stop();
        log::get_logger("bidder").info("after stop: dropped");
        // Gives a line wrongly sent after the stop 20 ms to reach the endpoint before the messages
        // are counted.
        co_await sleep_for(std::chrono::milliseconds(20));
    });
    const auto messages = endpoint.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(data_of(messages[1]).at("message"), "forwarded");
}

TEST_F(ChannelTest, AnOutageLosesOnlyTheLinesLoggedWhileItLasts) {
    struct Case {
        std::string name;
        bool server_restarts;  // otherwise the link is dropped and attempts are refused
    };
    const std::vector<Case> cases = {{"link dropped, attempts refused", false}, {"server stopped and restarted", true}};
    for (const auto& c : cases) {
        channel_log->records.clear();
        auto& worker = log::get_logger("bidder");
        worker.set_level(log::Level::info);
        // Endpoints of its own for each case, so message counts and link numbers start afresh. The
        // second one is started only when the restart is played.
        standins::AgentEndpoint first;
        first.start();
        standins::AgentEndpoint second;
        auto client = std::make_unique<AgentWSClient>(loop, "bidder", "bidder-test", first.url(), "k", short_timings());
        AttachedSink attached(worker, *client);
        run([&]() -> task<void> {
            client->start();
            EXPECT_TRUE(co_await wait_until([&] { return first.messages().size() >= 1; }));
            worker.info("before 1");
            worker.info("before 2");
            EXPECT_TRUE(co_await wait_until([&] { return first.messages().size() >= 3; }));

            if (c.server_restarts) {
                first.stop();
            } else {
                first.set_policy({standins::LinkPolicy::Kind::refuse});
                first.drop_links();
            }
            // A failed connect proves that the client has noticed the loss and is between links; a
            // line logged earlier might still meet the old one.
            EXPECT_TRUE(co_await wait_for_line("WS connect failed for bidder"s));
            worker.info("during 1");
            worker.warning("during 2");
            EXPECT_TRUE(co_await wait_for_line("WS connect failed for bidder"s, 2));
            worker.info("during 3");

            if (c.server_restarts) {
                // The client keeps the URL it was made with, so the replacement has to listen on
                // the same port.
                second.start(first.port());
            } else {
                first.set_policy({standins::LinkPolicy::Kind::accept});
            }
            auto& back = c.server_restarts ? second : first;
            // A restarted endpoint begins empty, so its first message is the new "online". The
            // other one already holds three, "online" and two "before" lines, which makes the new
            // "online" the fourth.
            const std::size_t online_again = c.server_restarts ? 1 : 4;
            // Waiting for "online" first makes sure the link is up; otherwise the "after" lines
            // could be dropped like those of the outage.
            EXPECT_TRUE(co_await wait_until([&] { return back.messages().size() >= online_again; }));
            worker.info("after 1");
            worker.info("after 2");
            EXPECT_TRUE(co_await wait_until([&] { return back.messages().size() >= online_again + 2; }));
            co_await client->stop();
        });
        std::vector<std::string> received;
        for (const auto& m : first.messages()) received.push_back(fmt::format("{}:{}", m.link, gist(m)));
        for (const auto& m : second.messages()) received.push_back(fmt::format("restarted {}:{}", m.link, gist(m)));
        // No "during" line appears in either list, and the number before the colon shows that the
        // later lines came over a new link.
        const std::vector<std::string> expected =
            c.server_restarts
                ? std::vector<std::string>{"1:online", "1:before 1", "1:before 2", "restarted 1:online",
                                           "restarted 1:after 1", "restarted 1:after 2"}
                : std::vector<std::string>{"1:online", "1:before 1", "1:before 2", "2:online", "2:after 1", "2:after 2"};
        EXPECT_EQ(received, expected) << c.name;
    }
}

TEST_F(ChannelTest, IncomingMessagesReachTheirCallbacksInOrder) {
    auto client = make_client();
    std::vector<std::string> calls;
    client->on_task([&](const boost::json::value& data) -> task<void> {
        calls.push_back("task-1 " + boost::json::serialize(data));
        // The failure skips the callbacks registered after this one for the same message, so
        // task-2 does not see {"fail":true}, but later messages are still handled.
        if (data.is_object() && data.as_object().contains("fail")) throw std::runtime_error("cannot take it");
        co_return;
    });
    const auto& second = client->on_task([&](const boost::json::value& data) -> task<void> {
        calls.push_back("task-2 " + boost::json::serialize(data));
        co_return;
    });
    EXPECT_TRUE(static_cast<bool>(second));
    client->on_instruction([&](const boost::json::value& data) -> task<void> {
        co_await sleep_for(std::chrono::milliseconds(5));  // holds up the reading of the next message
        calls.push_back("instruction " + boost::json::serialize(data));
    });
    run([&]() -> task<void> {
        client->start();
        EXPECT_TRUE(co_await wait_for_messages(1));
        endpoint.push_task(boost::json::object{{"fail", true}});
        endpoint.push("not json");
        endpoint.push("[1, 2]");
        endpoint.push_pong();
        endpoint.push(R"({"type": "surprise", "data": 1})");
        // Without "data" the callbacks get an empty object, seen below as "task-1 {}" and "task-2
        // {}". The four pushes before this one reach no callback.
        endpoint.push(R"({"type": "task"})");
        endpoint.push_instruction(boost::json::object{{"refresh", 1}});
        endpoint.push_task(boost::json::array{"last"});
        // Six calls: one for the failing task, two for the task without data, one for the
        // instruction and two for the last task.
        EXPECT_TRUE(co_await wait_until([&] { return calls.size() >= 6; }));
        co_await client->stop();
    });
    // The instruction sleeps before it notes its call and still comes ahead of the last task, so a
    // message's callbacks are finished before the next message is handled.
    EXPECT_EQ(calls, (std::vector<std::string>{R"(task-1 {"fail":true})", "task-1 {}", "task-2 {}",
                                               R"(instruction {"refresh":1})", R"(task-1 ["last"])",
                                               R"(task-2 ["last"])"}));
    EXPECT_EQ(channel_log->messages(log::Level::error),
              std::vector<std::string>{"Error in WS message handler (bidder, type=task): cannot take it"});
    const auto debug = channel_log->messages(log::Level::debug);
    EXPECT_EQ(std::count(debug.begin(), debug.end(), "Unknown WS message type: surprise"), 1);
    EXPECT_TRUE(client->connected() == false);
}

TEST_F(ChannelTest, ATaskWithoutCallbacksIsReadSilently) {
    auto client = make_client();
    run([&]() -> task<void> {
        client->start();
        EXPECT_TRUE(co_await wait_for_messages(1));
        endpoint.push_task(boost::json::object{{"id", 1}});
        // Messages are handled in order, so the debug line for this one shows that the task before
        // it has been read; the task itself leaves no trace to wait for.
        endpoint.push(R"({"type": "surprise"})");
        EXPECT_TRUE(co_await wait_until([&] { return channel_log->count_containing("Unknown WS message type"s) == 1; }));
        co_await client->stop();
    });
    EXPECT_EQ(channel_log->count_containing("task"), 0u);
    EXPECT_TRUE(channel_log->messages(log::Level::error).empty());
}

TEST_F(ChannelTest, ACallbackSlowerThanThePingTimeOutLeavesAHealthyLinkOpen) {
    auto timings = short_timings();
    timings.ping_interval = std::chrono::milliseconds(100);
    // The first callback sleeps 2000 ms against this 500 ms, so a client that stopped handling
    // pongs while a callback runs would give up the link.
    timings.ping_timeout = std::chrono::milliseconds(500);
    AgentWSClient client(loop, "bidder", "bidder-test", endpoint.url(), "test-key", timings);
    std::vector<std::string> calls;
    client.on_task([&](const boost::json::value& data) -> task<void> {
        calls.push_back(boost::json::serialize(data));
        if (calls.size() == 1) co_await sleep_for(std::chrono::seconds(2));  // four ping time-outs
    });
    run([&]() -> task<void> {
        client.start();
        EXPECT_TRUE(co_await wait_for_messages(1));
        endpoint.push_task(boost::json::object{{"n", 1}});
        endpoint.push_task(boost::json::object{{"n", 2}});
        const auto both_handled = [&] { return calls.size() == 2; };
        EXPECT_TRUE(co_await wait_until(both_handled, std::chrono::seconds(10)));
        EXPECT_TRUE(client.connected());
        co_await client.stop();
    });
    EXPECT_EQ(calls, (std::vector<std::string>{R"({"n":1})", R"({"n":2})"}));
    // A single attempt shows that both tasks came over the same link; being connected at the end
    // could also follow from a reconnect.
    EXPECT_EQ(endpoint.attempts(), 1u);
    EXPECT_EQ(channel_log->count_containing("WS connection closed"), 0u);
}

TEST_F(ChannelTest, ARegisteredCallbackStaysUsableAfterLaterRegistrations) {
    auto client = make_client();
    using Register = const AgentWSClient::Callback& (AgentWSClient::*)(AgentWSClient::Callback);
    for (Register on : {&AgentWSClient::on_task, &AgentWSClient::on_instruction}) {
        int calls = 0;
        // The reference is kept across the registrations below, so the client has to store its
        // callbacks where adding more does not move them.
        const auto& first = ((*client).*on)([&](const boost::json::value&) -> task<void> {
            ++calls;
            co_return;
        });
        // Enough later registrations to move a growing array's elements elsewhere.
        for (int i = 0; i < 100; ++i) ((*client).*on)([](const boost::json::value&) -> task<void> { co_return; });
        ASSERT_TRUE(static_cast<bool>(first));
        // The callback is called directly through the kept reference. The client is not started;
        // the loop is there just to run the coroutine.
        run([&]() -> task<void> { co_await first(boost::json::object{}); });
        EXPECT_EQ(calls, 1);
    }
}
