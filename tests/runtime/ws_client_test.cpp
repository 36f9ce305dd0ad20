// WebSocket client tests against a loopback server.
#include "runtime/ws_client.hpp"

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run_loop.hpp"
#include "test_certificates.hpp"
#include "ws_test_server.hpp"

namespace ostrelle::ws {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using ostrelle::testing::run_loop;
using ostrelle::testing::UpgradeRequest;
using ostrelle::testing::WsTestServer;
using ::testing::HasSubstr;
using ServerStream = websocket::stream<beast::tcp_stream>;

// Makes an awaited operation hand back its error code as the first tuple element instead of
// throwing. The server sessions use it where a failure is an expected ending, such as the client
// going away, while plain use_awaitable stays where an error should end the session by exception.
const auto as_result = asio::as_tuple(asio::use_awaitable);

// Server sessions: each accepts the upgrade, then behaves in one particular way.

// Echoes every message with its kind; "close-me N" closes with code N and reason "bye".
task<void> echo_session(beast::tcp_stream stream, UpgradeRequest request) {
    ServerStream ws(std::move(stream));
    // The upgrade request was already taken off the socket by WsTestServer, so it is passed in
    // here; the overload without a request would wait for a second one.
    co_await ws.async_accept(request, asio::use_awaitable);
    for (;;) {
        // A new buffer for each message, because async_read appends to what the buffer already
        // holds.
        beast::flat_buffer buffer;
        auto [error, size] = co_await ws.async_read(buffer, as_result);
        // The client's own close also arrives here: Beast answers the close frame inside the read
        // and then reports an error.
        if (error) co_return;
        auto text = beast::buffers_to_string(buffer.data());
        if (text.starts_with("close-me ")) {
            // The prefix is nine characters long, so "close-me 4001" leaves "4001" and closes with
            // code 4001.
            auto code = static_cast<websocket::close_code>(std::stoi(text.substr(9)));
            co_await ws.async_close(websocket::close_reason(code, "bye"), as_result);
            co_return;
        }
        if (text == "drop") co_return;  // the TCP link goes without a close frame
        // Must come before the write: it sets the kind of the next outgoing message to that of the
        // one just read.
        ws.binary(ws.got_binary());
        co_await ws.async_write(buffer.data(), as_result);
    }
}

// Accepts, then never reads again: no pong, no answer to a close frame.
task<void> silent_session(beast::tcp_stream stream, UpgradeRequest request) {
    ServerStream ws(std::move(stream));
    co_await ws.async_accept(request, asio::use_awaitable);
    // The suspended wait keeps this coroutine, and with it the open socket, in place far longer
    // than a test lasts. The server's destructor ends it by stopping the io_context, not by
    // waiting for the timer.
    asio::steady_timer forever(ws.get_executor(), std::chrono::hours(1));
    co_await forever.async_wait(as_result);
}

// Two seconds to open and to close; the ping settings keep the defaults of Options, and tests that
// depend on pings set their own.
Options short_timings() {
    Options options;
    options.open_timeout = milliseconds(2000);
    options.close_timeout = milliseconds(2000);
    return options;
}

TEST(WsClient, EchoesTextAndBinaryAndClosesNormally) {
    WsTestServer server(echo_session);
    run_loop([&](asio::io_context&) -> task<void> {
        auto link = co_await Connection::connect(server.base_url() + "/ws/agent-1?key=k", short_timings());
        EXPECT_EQ(link->state(), State::open);

        co_await link->send_text(R"({"type": "status"})");
        auto text = co_await link->receive();
        EXPECT_FALSE(text.binary);
        EXPECT_EQ(text.data, R"({"type": "status"})");

        // The explicit length is needed because the first byte is zero: built from the bare
        // literal, the string would be empty. The byte 0xff also makes the data invalid as UTF-8
        // text.
        std::string bytes("\x00\xff\x10", 3);
        co_await link->send_binary(bytes);
        auto binary = co_await link->receive();
        EXPECT_TRUE(binary.binary);
        EXPECT_EQ(binary.data, bytes);

        co_await link->close(1000, "done");
        EXPECT_EQ(link->state(), State::closed);
        // A try block rather than EXPECT_THROW, since the code carried by the exception is checked
        // too: it must be the 1000 passed to close().
        try {
            co_await link->receive();
            ADD_FAILURE() << "receive after close";
        } catch (const ConnectionClosed& e) {
            EXPECT_EQ(e.code(), 1000u);
        }
        EXPECT_THROW(co_await link->send_text("late"), ConnectionClosed);
        co_await link->close();  // a second close is harmless
    });
}

TEST(WsClient, PeerEndingTheLinkIsReportedWithItsCode) {
    struct Case {
        std::string trigger;
        // Empty when the peer vanished without a close frame, as "drop" does, since then there is
        // no code to report.
        std::optional<unsigned> code;
        std::string reason;
        std::string text;
    };
    const std::vector<Case> cases{
        {"close-me 4001", 4001u, "bye", "closed with code 4001 (bye)"},
        {"close-me 1001", 1001u, "bye", "closed with code 1001 (bye)"},
        {"drop", std::nullopt, "", "lost"},
    };
    WsTestServer server(echo_session);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trigger);
        // Each case opens its own connection, for which the server starts another echo_session, so
        // one case's ending can't affect the next.
        run_loop([&](asio::io_context&) -> task<void> {
            auto link = co_await Connection::connect(server.base_url() + "/ws", short_timings());
            co_await link->send_text(c.trigger);
            try {
                co_await link->receive();
                ADD_FAILURE() << "no ConnectionClosed";
            } catch (const ConnectionClosed& e) {
                EXPECT_EQ(e.code(), c.code);
                EXPECT_EQ(e.reason(), c.reason);
                EXPECT_THAT(e.what(), HasSubstr(c.text));
            }
            EXPECT_EQ(link->state(), State::closed);
            // Closing a link that the peer already ended must return normally; an exception here
            // would leave the coroutine and fail the test.
            co_await link->close();
        });
    }
}

TEST(WsClient, UnansweredPingEndsTheLink) {
    WsTestServer server(silent_session);
    auto options = short_timings();
    // Pings are answered by Beast only while a read is in progress, and silent_session has none,
    // so no pong comes back. The 100 ms of ping_timeout is the figure expected in the error text
    // below.
    options.ping_interval = milliseconds(50);
    options.ping_timeout = milliseconds(100);
    run_loop([&](asio::io_context&) -> task<void> {
        auto link = co_await Connection::connect(server.base_url() + "/ws", options);
        try {
            co_await link->receive();
            ADD_FAILURE() << "no ConnectionClosed";
        } catch (const ConnectionClosed& e) {
            EXPECT_THAT(e.what(), HasSubstr("no pong within 100 ms"));
            // No close frame came from the peer, so the exception carries the reason in its text
            // but no code.
            EXPECT_EQ(e.code(), std::nullopt);
        }
        EXPECT_EQ(link->state(), State::closed);
    });
}

// A peer that stops reading: the write that can never finish must not hold back the
// pong deadline, which ends the link and so lets the stuck writer go.
TEST(WsClient, APeerThatStopsReadingEndsTheLinkAndFreesTheStuckSend) {
    WsTestServer server(silent_session);
    auto options = short_timings();
    options.ping_interval = milliseconds(50);
    options.ping_timeout = milliseconds(100);
    asio::io_context io;
    // The coroutine reaches its captures through the closure, a temporary that lives until this
    // full expression ends, so the coroutine must not still be running after the call returns.
    run_until_done(
        io,
        [&]() -> task<void> {
            auto link = co_await Connection::connect(server.base_url() + "/ws", options);
            // Far more than the two sockets' buffers hold.
            const std::string message(64 << 20, 'x');
            try {
                // With 64 << 20, or 67,108,864, bytes to send and no reader, this stays suspended
                // until the pong deadline ends the link. The exception must then name the missing
                // pong, not just a failed write.
                co_await link->send_text(message);
                ADD_FAILURE() << "the send finished without a reader";
            } catch (const ConnectionClosed& e) {
                EXPECT_THAT(e.what(), HasSubstr("no pong within 100 ms"));
            }
            EXPECT_EQ(link->state(), State::closed);
        }(),
        std::chrono::seconds(30));
}

TEST(WsClient, AnsweredPingsKeepTheLinkOpen) {
    // The server answers pings while it reads; at the third one it says so.
    WsTestServer server([](beast::tcp_stream stream, UpgradeRequest request) -> task<void> {
        // Used by both the reading session and the writer spawned below. Shared ownership keeps
        // the stream, timer and count alive until the later of the two coroutines has finished.
        struct Shared {
            ServerStream ws;
            asio::steady_timer third_ping;
            int pings = 0;
        };
        // Taken before the stream is moved: the braced initializers below run left to right, so by
        // the time the timer is built the stream has already been moved from.
        auto executor = stream.get_executor();
        auto shared = std::make_shared<Shared>(
            Shared{ServerStream(std::move(stream)), asio::steady_timer(executor, std::chrono::hours(1))});
        // The callback is stored inside the stream that Shared owns, so it holds a raw pointer; a
        // shared_ptr here would make a cycle that keeps Shared alive for good.
        shared->ws.control_callback([raw = shared.get()](websocket::frame_type kind, beast::string_view) {
            // The timer serves as an event: cancelling it wakes the writer. The test for exactly 3
            // means that a fourth ping doesn't cancel it again.
            if (kind == websocket::frame_type::ping && ++raw->pings == 3) raw->third_ping.cancel();
        });
        co_await shared->ws.async_accept(request, asio::use_awaitable);
        // The writer needs its own coroutine because the session is suspended in async_read; Beast
        // allows one read and one write at the same time. The pointer is passed as an argument, so
        // it lives in the coroutine frame after the lambda object is gone.
        asio::co_spawn(
            shared->ws.get_executor(),
            [](std::shared_ptr<Shared> shared) -> task<void> {
                // The wait ends with an error when it is cancelled, which is the expected wake-up,
                // so the result is ignored.
                co_await shared->third_ping.async_wait(as_result);
                co_await shared->ws.async_write(asio::buffer(std::string("three pings")), as_result);
            }(shared),
            asio::detached);
        beast::flat_buffer buffer;
        // This loop must keep a read pending even though its data is discarded: the read is what
        // notices pings, sends the pongs and runs the control callback.
        for (;;) {
            auto [error, size] = co_await shared->ws.async_read(buffer, as_result);
            if (error) co_return;
            buffer.clear();
        }
    });
    auto options = short_timings();
    // At 30 ms apart, the third ping is due after roughly 90 ms, while the 2000 ms pong limit
    // leaves a slow machine plenty of room.
    options.ping_interval = milliseconds(30);
    options.ping_timeout = milliseconds(2000);
    run_loop([&](asio::io_context&) -> task<void> {
        auto link = co_await Connection::connect(server.base_url() + "/ws", options);
        // The server writes only after its third ping, so getting this message shows that the link
        // outlived several ping rounds.
        auto message = co_await link->receive();
        EXPECT_EQ(message.data, "three pings");
        EXPECT_EQ(link->state(), State::open);
        co_await link->close();
    });
}

TEST(WsClient, CloseIsBoundedWhenThePeerNeverAnswers) {
    WsTestServer server(silent_session);
    auto options = short_timings();
    options.close_timeout = milliseconds(150);
    run_loop([&](asio::io_context&) -> task<void> {
        auto link = co_await Connection::connect(server.base_url() + "/ws", options);
        auto started = steady_clock::now();
        co_await link->close(1000, "stopping");
        // The bound is far above the 150 ms limit so that a loaded machine still passes, yet far
        // below the hour for which the server stays silent.
        EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_EQ(link->state(), State::closed);
        try {
            co_await link->receive();
            ADD_FAILURE() << "receive() on a link whose close timed out gave a message";
        } catch (const ConnectionClosed& e) {
            // A later receive() must still give the reason the link ended, here the timed-out
            // close with its configured limit.
            EXPECT_THAT(e.what(), HasSubstr("close handshake timed out after 150 ms"));
        }
    });
}

TEST(WsClient, StateIsClosingWhileTheCloseHandshakeRuns) {
    WsTestServer server(silent_session);
    auto options = short_timings();
    // The silent server leaves the handshake unanswered, so the closing state lasts about 150 ms,
    // long enough for the spawned coroutine to look at it.
    options.close_timeout = milliseconds(150);
    run_loop([&](asio::io_context& io) -> task<void> {
        auto link = co_await Connection::connect(server.base_url() + "/ws", options);
        std::optional<State> seen_during_close;
        spawn(io.get_executor(),
              [](std::shared_ptr<Connection> link, std::optional<State>& seen) -> task<void> {
                  // Yields once, so that the outer coroutine can get into close() before the state
                  // is read.
                  co_await sleep_for(milliseconds(0));
                  seen = link->state();
                  EXPECT_THROW(co_await link->send_text("too late"), ConnectionClosed);
              }(link, seen_during_close));
        co_await link->close();
        // The optional starts empty, so this also fails if the observer did not run before close()
        // returned.
        EXPECT_EQ(seen_during_close, State::closing);
        EXPECT_EQ(link->state(), State::closed);
    });
}

TEST(WsClient, ConcurrentSendsNeverInterleave) {
    // The server checks that every message is one repeated letter and reports the letters.
    WsTestServer server([](beast::tcp_stream stream, UpgradeRequest request) -> task<void> {
        ServerStream ws(std::move(stream));
        co_await ws.async_accept(request, asio::use_awaitable);
        std::string letters;
        // One read for each of the client's twelve messages, 'a' to 'l'; the report goes out only
        // after the last one.
        for (int i = 0; i < 12; ++i) {
            beast::flat_buffer buffer;
            auto [error, size] = co_await ws.async_read(buffer, as_result);
            if (error) co_return;
            auto text = beast::buffers_to_string(buffer.data());
            // Looks for a character that differs from the first: "aaaa" finds none and adds 'a',
            // while a mixed "aabb" stops at index 2 and adds '!'.
            bool uniform = text.find_first_not_of(text.front()) == std::string::npos;
            letters += uniform ? text.front() : '!';
        }
        co_await ws.async_write(asio::buffer(letters), as_result);
    });
    run_loop([&](asio::io_context& io) -> task<void> {
        auto link = co_await Connection::connect(server.base_url() + "/ws", short_timings());
        for (char letter = 'a'; letter < 'a' + 12; ++letter) {
            // The link and letter are coroutine parameters, not captures, so each sender owns its
            // copies after the lambda object is destroyed. The sends are started without waiting
            // for one another, each with 1,048,576 bytes.
            spawn(io.get_executor(), [](std::shared_ptr<Connection> link, char letter) -> task<void> {
                co_await link->send_text(std::string(1 << 20, letter));
            }(link, letter));
        }
        auto report = co_await link->receive();
        // A set, because the order in which the messages arrive is not fixed. The count alone is
        // not enough: eleven letters and one '!' also make twelve, hence the second check.
        EXPECT_EQ(std::set<char>(report.data.begin(), report.data.end()).size(), 12u) << report.data;
        EXPECT_EQ(report.data.find('!'), std::string::npos) << report.data;
        co_await link->close();
    });
}

TEST(WsClient, OpeningFailuresAreHttpErrors) {
    WsTestServer declining([](beast::tcp_stream stream, UpgradeRequest) -> task<void> {
        beast::http::response<beast::http::string_body> answer(beast::http::status::forbidden, 11);
        answer.body() = "bad key";
        // Sets Content-Length from the body, 7 for "bad key", so the client can tell where the
        // answer ends.
        answer.prepare_payload();
        co_await beast::http::async_write(stream, answer, as_result);
    });
    // Reads the upgrade request but gives no answer. The stream is a parameter and so stays open
    // in the suspended frame, which leaves the client's open_timeout as the thing that ends the
    // attempt.
    WsTestServer mute([](beast::tcp_stream stream, UpgradeRequest) -> task<void> {
        asio::steady_timer forever(stream.get_executor(), std::chrono::hours(1));
        co_await forever.async_wait(as_result);
    });
    struct Case {
        std::string url;
        std::string expected;
    };
    // A refused upgrade, an unanswered one and a URL with the wrong scheme. Each URL carries a
    // key, and the expected texts stop at the path.
    const std::vector<Case> cases{
        {declining.base_url() + "/ws/x?key=secret", "/ws/x answered the WebSocket upgrade with HTTP 403 Forbidden"},
        {mute.base_url() + "/ws/x?key=secret", "Timed out after 300 ms waiting for " + mute.base_url() + "/ws/x"},
        {"https://127.0.0.1:9/ws/x?key=secret", "Not a ws or wss URL"},
    };
    auto options = short_timings();
    options.open_timeout = milliseconds(300);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        try {
            // The exception thrown by connect() comes out through run_loop, so the try block
            // surrounds the whole run.
            run_loop([&](asio::io_context&) -> task<void> { co_await Connection::connect(c.url, options); });
            ADD_FAILURE() << "no HttpError";
        } catch (const http::HttpError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.expected));
            // The query string holds credentials, so it must not appear in an error text that may
            // end up in logs.
            EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("secret")));
        }
    }
}

TEST(WsClient, CancellingTheReceiverEndsItWithACancellation) {
    WsTestServer server(echo_session);
    run_loop([&](asio::io_context& io) -> task<void> {
        auto link = co_await Connection::connect(server.base_url() + "/ws", short_timings());
        std::exception_ptr outcome;
        // Kept apart from the outcome, because an empty exception_ptr could mean either that the
        // receiver is still running or that it ended normally.
        bool ended = false;
        auto handle = spawn(
            io.get_executor(), [](std::shared_ptr<Connection> link) -> task<void> { co_await link->receive(); }(link),
            [&](std::exception_ptr e) {
                outcome = e;
                ended = true;
            });
        // Gives the receiver a turn to reach its wait, so that the cancellation meets a pending
        // receive(). Nothing was sent to the echo server, so no message can end that wait first.
        co_await sleep_for(milliseconds(0));
        handle.cancel();
        while (!ended) co_await sleep_for(milliseconds(1));
        EXPECT_TRUE(is_cancellation(outcome));
        // Cancelling one receiver must leave the link in a state from which it can still be
        // closed.
        co_await link->close();
        EXPECT_EQ(link->state(), State::closed);
    });
}

TEST(WsClient, SecureLinkToATrustedServer) {
    // The process id keeps test processes running at the same time out of each other's files.
    auto dir = std::filesystem::temp_directory_path() / ("ostrelle-wss-test-" + std::to_string(::getpid()));
    testing::TestAuthority authority(dir);
    auto files = authority.issue("loopback", "IP:127.0.0.1");
    asio::ssl::context server_context(asio::ssl::context::tls_server);
    server_context.use_certificate_chain_file(files.certificate.string());
    server_context.use_private_key_file(files.key.string(), asio::ssl::context::pem);

    // One TLS WebSocket session that echoes a single message.
    asio::io_context server_io;
    // Port 0 lets the system pick a free port. The acceptor is already listening once constructed,
    // so the client may connect before the server thread reaches async_accept.
    asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::co_spawn(
        server_io,
        [&]() -> task<void> {
            auto socket = co_await acceptor.async_accept(asio::use_awaitable);
            websocket::stream<asio::ssl::stream<beast::tcp_stream>> ws(beast::tcp_stream(std::move(socket)),
                                                                       server_context);
            // The layers open from the inside out: the TLS handshake first, then the WebSocket
            // upgrade, which travels encrypted.
            co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            co_await ws.async_accept(asio::use_awaitable);
            beast::flat_buffer buffer;
            co_await ws.async_read(buffer, asio::use_awaitable);
            co_await ws.async_write(buffer.data(), asio::use_awaitable);
            // Reads on to the client's close frame, which Beast answers within the read, so that
            // link->close() gets its reply.
            co_await ws.async_read(buffer, as_result);
        },
        [](std::exception_ptr) {});
    // No stop() is needed: run() returns by itself once the single session has ended and no work
    // is left.
    std::thread server_thread([&] { server_io.run(); });

    ::setenv("SSL_CERT_FILE", authority.ca_file().c_str(), 1);
    auto url = "wss://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/ws";
    auto echoed = run_loop([&](asio::io_context&) -> task<std::string> {
        auto link = co_await Connection::connect(url, short_timings());
        co_await link->send_text("over tls");
        auto message = co_await link->receive();
        co_await link->close();
        co_return message.data;
    });
    ::unsetenv("SSL_CERT_FILE");
    // The thread must end before the acceptor, TLS context and io_context it uses are destroyed.
    server_thread.join();
    std::filesystem::remove_all(dir);
    EXPECT_EQ(echoed, "over tls");
}

}  // namespace
}  // namespace ostrelle::ws
