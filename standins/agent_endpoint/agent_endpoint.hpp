#pragma once
// A stand-in for the project server's agent endpoint: a WebSocket server on
// 127.0.0.1, on a thread of its own, that records every message and every link's
// request target, and on command refuses, drops, holds or closes links and pushes
// messages to the agents, well-formed or not.
//
//   AgentEndpoint endpoint;
//   endpoint.start();
//   AgentWSClient client(loop, "bidder", "bidder-test", endpoint.url(), "key");
//   auto first = endpoint.wait_for_message(1, std::chrono::seconds(5));
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>

namespace ostrelle::standins {

// What the endpoint does with the links that arrive from now on.
struct LinkPolicy {
    enum class Kind {
        accept,        // complete the upgrade and keep the link
        refuse,        // answer the upgrade request with HTTP 403
        drop,          // close the TCP connection before any handshake
        hang,          // read the upgrade request and never answer it
        close_at_once  // complete the upgrade, then close with close_code
    };
    Kind kind = Kind::accept;
    unsigned close_code = 1000;
};

struct ReceivedMessage {
    std::size_t link = 0;  // 1 for the first accepted link, and so on
    std::string text;
};

class AgentEndpoint {
public:
    AgentEndpoint();
    ~AgentEndpoint();
    AgentEndpoint(const AgentEndpoint&) = delete;
    AgentEndpoint& operator=(const AgentEndpoint&) = delete;

    // Binds 127.0.0.1:port (0 picks a free one); throws std::runtime_error naming the
    // port when it cannot bind.
    void start(unsigned short port = 0);
    // Ends every open link, stops listening and joins the thread; safe to call twice.
    // Another AgentEndpoint may then start on the same port.
    void stop();

    unsigned short port() const { return port_; }
    // "ws://127.0.0.1:PORT/ws/agent"
    std::string url() const;

    void set_policy(LinkPolicy policy);

    // Sends a text message on every open link; the text is sent as it is, valid UTF-8
    // or not.
    void push(std::string text);
    // The same text message times times over, as a flood.
    void push_repeatedly(std::string text, std::size_t times);
    void push_binary(std::string data);
    void push_task(const boost::json::value& data);
    void push_instruction(const boost::json::value& data);
    void push_pong();
    // Closes every open link with a close frame carrying code.
    void close_links(unsigned code);
    // Closes every open link with a close frame that carries no code at all.
    void close_links_without_code();
    // Ends every open link's TCP connection without a close frame.
    void drop_links();
    // After the messages pushed before, sends on every open link the header of a text
    // frame announcing twice first_part's length (at most 32767 bytes), then first_part,
    // then ends the TCP connection.
    void cut_links_mid_frame(std::string first_part);

    std::vector<ReceivedMessage> messages() const;
    // The n-th message received (1-based), waiting up to timeout for it.
    std::optional<ReceivedMessage> wait_for_message(std::size_t n, std::chrono::milliseconds timeout) const;
    // The first message received (earlier ones included) that satisfies match, waiting
    // up to timeout for it.
    std::optional<ReceivedMessage> wait_for_message(const std::function<bool(const ReceivedMessage&)>& match,
                                                    std::chrono::milliseconds timeout) const;

    // Messages written whole on links, counted once per link; those of a cut frame are
    // not counted.
    std::size_t sent() const;
    bool wait_for_sent(std::size_t n, std::chrono::milliseconds timeout) const;

    // Every TCP connection counts as an attempt, dropped ones included.
    std::size_t attempts() const;
    bool wait_for_attempts(std::size_t n, std::chrono::milliseconds timeout) const;
    // The request target ("/ws/agent/bidder-x?key=...") of every link that sent one.
    std::vector<std::string> link_targets() const;
    std::size_t open_links() const;
    bool wait_for_open_links(std::size_t n, std::chrono::milliseconds timeout) const;
    // Links taken for an upgrade so far, as ReceivedMessage::link counts them: the
    // newest one's number.
    std::size_t accepted_links() const;

    // Defined and used inside the implementation only.
    struct Session;
    struct Shared;
    struct Outgoing;

private:
    void send_on_links(Outgoing frame);

    std::unique_ptr<boost::asio::io_context> io_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    unsigned short port_ = 0;
};

}  // namespace ostrelle::standins
