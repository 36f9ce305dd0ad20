#pragma once
// The WebDriver BiDi session with one Firefox: commands, with the protocol's errors
// turned into the driver's, and events, handed to every subscriber. Nothing more: the
// objects the protocol speaks of (the browser, its browsing contexts, their realms) are
// classes of their own that subscribe here and take the events of their own ids.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/json/object.hpp>

#include "browser/bidi_connection.hpp"
#include "browser/driver.hpp"

namespace ostrelle::browser {

// Adds the time from its making to its end (a return or a failure) to a total.
class TimeAddedTo {
public:
    explicit TimeAddedTo(steady_clock::duration& total) : total_(total) {}
    TimeAddedTo(const TimeAddedTo&) = delete;
    TimeAddedTo& operator=(const TimeAddedTo&) = delete;
    ~TimeAddedTo() { total_ += steady_clock::now() - started_; }

private:
    steady_clock::duration& total_;
    steady_clock::time_point started_ = steady_clock::now();
};

class Session : public std::enable_shared_from_this<Session> {
public:
    using EventHandler = std::function<void(const std::string& method, const boost::json::object& params)>;

    // Hears the session's events until it is destroyed; on_close runs once the link is
    // down (Firefox closed or gone), so that waits on events end.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(std::weak_ptr<Session> session, std::uint64_t id) : session_(std::move(session)), id_(id) {}
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription();

    private:
        std::weak_ptr<Session> session_;
        std::uint64_t id_ = 0;
    };

    Session(std::shared_ptr<BidiConnection> connection, DriverTimings timings);

    const DriverTimings& timings() const { return timings_; }
    // What the session has done so far, for the benchmarks; callers that wait for the
    // site add their waits to site_waited.
    DriverFigures& figures() { return figures_; }

    // A command with the default time-out, or a given one. An element of a replaced
    // document fails as StaleElementError, a closed context as "The page is closed".
    task<boost::json::object> command(std::string method, boost::json::object params);
    task<boost::json::object> command(std::string method, boost::json::object params, milliseconds timeout);

    [[nodiscard]] Subscription subscribe(EventHandler on_event, std::function<void()> on_close);

    asio::any_io_executor get_executor() { return connection_->get_executor(); }
    bool is_open() const { return connection_->is_open(); }
    // Why the link is down; empty while it is up.
    const std::string& close_reason() const { return connection_->close_reason(); }
    // Drops the link: pending commands fail with the reason, subscribers hear of it.
    void close(std::string reason);

private:
    struct Subscriber {
        EventHandler on_event;
        std::function<void()> on_close;
    };

    void dispatch(const std::string& method, const boost::json::object& params);

    std::shared_ptr<BidiConnection> connection_;
    DriverTimings timings_;
    DriverFigures figures_;
    std::map<std::uint64_t, Subscriber> subscribers_;
    std::uint64_t next_subscriber_ = 1;
    bool closed_ = false;
};

}  // namespace ostrelle::browser
