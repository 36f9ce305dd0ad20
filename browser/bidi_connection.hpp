#pragma once
// The WebDriver BiDi link to one Firefox: one reader task owns the WebSocket, commands
// are matched to their answers by id, each with a timer of its own, and writes go out
// one at a time. When the link drops, every pending and later command fails at once; a
// message that cannot be read fails the command it answers at once.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/object.hpp>

#include "browser/driver.hpp"
#include "runtime/async.hpp"

namespace ostrelle::browser {

// An error answer of the protocol; code() is its error name ("no such node", ...).
class BidiError : public DriverError {
public:
    BidiError(std::string code, const std::string& what) : DriverError(what), code_(std::move(code)) {}
    const std::string& code() const { return code_; }

private:
    std::string code_;
};

class BidiConnection : public std::enable_shared_from_this<BidiConnection> {
public:
    using EventHandler = std::function<void(const std::string& method, const boost::json::object& params)>;

    // Connects to ws://127.0.0.1:port/session the way Firefox accepts it.
    static task<std::shared_ptr<BidiConnection>> connect(unsigned short port, std::chrono::milliseconds timeout);

    void on_event(EventHandler handler) { on_event_ = std::move(handler); }

    // Sends one command and gives its result object. Throws DriverError on an error
    // answer or a lost link, browser::TimeoutError when no answer comes in time.
    task<boost::json::object> command(std::string method, boost::json::object params,
                                      std::chrono::milliseconds timeout);

    asio::any_io_executor get_executor() { return ws_.get_executor(); }
    bool is_open() const { return !closed_; }
    // Why the link is down; empty while it is up.
    const std::string& close_reason() const { return close_reason_; }
    // Drops the link: pending commands fail with the reason.
    void close(std::string reason);

private:
    struct Pending;
    using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

    explicit BidiConnection(WebSocket ws);
    task<void> read_loop();
    task<void> write_loop();
    void dispatch(std::string_view text);
    void unreadable(std::string_view text, const std::string& why);
    void fail_all();

    WebSocket ws_;
    EventHandler on_event_;
    std::map<long long, std::shared_ptr<Pending>> pending_;
    std::deque<std::string> outbox_;
    bool writing_ = false;
    long long next_id_ = 1;
    bool closed_ = false;
    std::string close_reason_;
};

}  // namespace ostrelle::browser
