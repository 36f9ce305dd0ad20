#pragma once
// WebSocket client on Beast: ws and wss, text and binary messages, protocol pings
// with a pong time-out that ends the link, a bounded close handshake, the link's
// state and close codes.
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "runtime/async.hpp"
#include "runtime/http_client.hpp"

namespace ostrelle::ws {

enum class State { connecting, open, closing, closed };

struct Options {
    std::chrono::milliseconds open_timeout{10000};
    std::chrono::milliseconds ping_interval{30000};
    std::chrono::milliseconds ping_timeout{10000};
    std::chrono::milliseconds close_timeout{5000};
    http::Fields headers;
};

struct Message {
    bool binary = false;
    std::string data;
};

// The link ended; code and reason of the close frame when there was one.
class ConnectionClosed : public std::runtime_error {
public:
    ConnectionClosed(const std::string& what, std::optional<unsigned> code, std::string reason,
                     bool by_close_frame = false)
        : std::runtime_error(what), code_(code), reason_(std::move(reason)), by_close_frame_(by_close_frame) {}
    // Empty for a close frame without a code as well as for a link that was lost.
    std::optional<unsigned> code() const { return code_; }
    const std::string& reason() const { return reason_; }
    // True when a close handshake ended the link (with or without a code); false when
    // it was lost, timed out or ended by a missing pong.
    bool by_close_frame() const { return by_close_frame_; }

private:
    std::optional<unsigned> code_;
    std::string reason_;
    bool by_close_frame_;
};

class Connection {
public:
    virtual ~Connection() = default;
    // Opens a link; throws http::HttpError when it cannot be opened.
    static task<std::shared_ptr<Connection>> connect(std::string url, Options options = {});

    virtual State state() const = 0;
    // The next message; throws ConnectionClosed once the link has ended. One reader at
    // a time: pongs and the peer's close frame are seen while a receive is waiting. A
    // receive made while our close is under way waits for the close to end the link. A
    // cancelled receive surfaces as operation_aborted and ends the link.
    virtual task<Message> receive() = 0;
    // Sends wait their turn, so concurrent senders never interleave on the wire; they
    // throw ConnectionClosed when the link is closing or has ended.
    virtual task<void> send_text(std::string text) = 0;
    virtual task<void> send_binary(std::string data) = 0;
    // Close handshake bounded by close_timeout; never throws.
    virtual task<void> close(unsigned code = 1000, std::string reason = {}) = 0;
};

}  // namespace ostrelle::ws
