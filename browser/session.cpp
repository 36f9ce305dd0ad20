// The BiDi session: commands and their errors, events to their subscribers.
#include "browser/session.hpp"

#include <vector>

namespace ostrelle::browser {

namespace json = boost::json;

// The source is left with id 0, which the destructor takes as nothing to end, so each subscription
// is erased by one owner.
Session::Subscription::Subscription(Subscription&& other) noexcept
    : session_(std::move(other.session_)), id_(std::exchange(other.id_, 0)) {}

Session::Subscription& Session::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        // The old subscription moves into a local that is destroyed at the end of this block, so
        // it is erased once the new one is in place.
        Subscription gone(std::move(*this));
        session_ = std::move(other.session_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

Session::Subscription::~Subscription() {
    // A subscription may outlive its session; the lock then fails and there is nothing to erase.
    if (auto session = session_.lock(); session && id_ != 0) session->subscribers_.erase(id_);
}

Session::Session(std::shared_ptr<BidiConnection> connection, DriverTimings timings)
    : connection_(std::move(connection)), timings_(timings) {}

Session::Subscription Session::subscribe(EventHandler on_event, std::function<void()> on_close) {
    if (subscribers_.empty()) {
        // The handler holds the session weakly, so it does not keep the session alive.
        // shared_from_this needs the session to be owned by a shared_ptr already.
        std::weak_ptr<Session> weak = shared_from_this();
        connection_->on_event([weak](const std::string& method, const json::object& params) {
            if (auto self = weak.lock()) self->dispatch(method, params);
        });
    }
    const auto id = next_subscriber_++;
    subscribers_.emplace(id, Subscriber{std::move(on_event), std::move(on_close)});
    return Subscription(weak_from_this(), id);
}

void Session::dispatch(const std::string& method, const json::object& params) {
    // A handler may subscribe or end a subscription; each runs while it is subscribed.
    std::vector<std::uint64_t> ids;
    for (const auto& [id, subscriber] : subscribers_) ids.push_back(id);
    for (const auto id : ids) {
        if (auto found = subscribers_.find(id); found != subscribers_.end()) {
            // Called through a copy, since a handler that ends its own subscription erases the
            // stored function while it runs.
            const auto handler = found->second.on_event;
            if (handler) handler(method, params);
        }
    }
}

void Session::close(std::string reason) {
    connection_->close(std::move(reason));
    if (closed_) return;
    closed_ = true;
    // Copied out first, because a handler may change subscribers_ and upset the loop. closed_ is
    // already set, so a handler that calls close again does not start a second round.
    std::vector<std::function<void()>> handlers;
    for (const auto& [id, subscriber] : subscribers_)
        if (subscriber.on_close) handlers.push_back(subscriber.on_close);
    for (const auto& handler : handlers) handler();
}

task<json::object> Session::command(std::string method, json::object params) {
    co_return co_await command(std::move(method), std::move(params), timings_.command_timeout);
}

task<json::object> Session::command(std::string method, json::object params, milliseconds timeout) {
    // Checked before counting: a command refused on a closed link is not in commands_sent, one
    // that times out is.
    if (!connection_->is_open()) throw DriverError(connection_->close_reason());
    ++figures_.commands_sent;
    try {
        // Awaited inside the try, so that a failure of the reply is translated here; codes other
        // than the two below pass through unchanged.
        co_return co_await connection_->command(std::move(method), std::move(params), timeout);
    } catch (const BidiError& e) {
        if (e.code() == "no such node") {
            throw StaleElementError("The element is gone: it no longer belongs to the page's current document");
        }
        if (e.code() == "no such frame") throw DriverError("The page is closed");
        throw;
    }
}

}  // namespace ostrelle::browser
