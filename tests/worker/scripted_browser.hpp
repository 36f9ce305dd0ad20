#pragma once
// A browser that plays a script: the outcomes of place_bid, send_project_message and
// check_login in order, the addresses the login gate sees, and a hook that runs inside
// each operation (to clear the stop flag mid-bid, say). It records every call.
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bid_worker/freelancer_browser/operations.hpp"

namespace ostrelle::bid_worker::testing {

inline BidResult placed_bid() {
    BidResult result;
    result.success = true;
    return result;
}

inline BidResult failed_bid(std::string error) {
    BidResult result;
    result.error = std::move(error);
    return result;
}

inline MessageResult sent_message(std::optional<std::int64_t> owner_id = std::nullopt) {
    MessageResult result;
    result.success = true;
    result.owner_id = owner_id;
    return result;
}

inline MessageResult failed_message(std::string error) {
    MessageResult result;
    result.error = std::move(error);
    return result;
}

class ScriptedBrowser final : public BrowserOperations {
public:
    std::deque<BidResult> bid_results;
    std::deque<MessageResult> message_results;
    std::deque<bool> login_checks;
    // Addresses current_url gives, one per call; the last one repeats.
    std::deque<std::string> urls{"https://www.freelancer.com/dashboard"};
    bool fail_start = false;
    bool fail_go_to = false;
    std::function<void()> during_operation;
    // Runs inside start, which then yields to the loop for a moment, as a real browser
    // start would (a signal raised here is handled during start-up).
    std::function<void()> during_start;
    // Runs inside current_url before it answers; may throw, as a read of a closed
    // window does.
    std::function<void()> during_url_read;
    // What browser_exit gives: set it to play a Firefox that ended under the worker.
    std::optional<std::string> exited;

    std::vector<std::string> calls;
    struct PlacedBid {
        std::int64_t fl_id;
        double amount;
        std::string description;
    };
    std::vector<PlacedBid> bids;
    std::vector<std::pair<std::int64_t, std::string>> messages;

    task<void> start() override {
        calls.push_back("start");
        if (fail_start) throw std::runtime_error("Firefox could not be started");
        if (during_start) {
            during_start();
            co_await sleep_for(std::chrono::milliseconds(10));
        }
    }
    task<void> stop() override {
        calls.push_back("stop");
        co_return;
    }
    task<bool> check_login() override {
        calls.push_back("check_login");
        if (login_checks.empty()) co_return true;
        const bool valid = login_checks.front();
        login_checks.pop_front();
        co_return valid;
    }
    task<void> dismiss_popups() override {
        calls.push_back("dismiss_popups");
        co_return;
    }
    task<void> go_to(std::string url, std::chrono::milliseconds) override {
        calls.push_back("go_to " + url);
        if (fail_go_to) throw std::runtime_error("navigation to the login page timed out");
        co_return;
    }
    task<std::string> current_url() override {
        calls.push_back("current_url");
        if (during_url_read) during_url_read();
        const std::string url = urls.front();
        if (urls.size() > 1) urls.pop_front();
        co_return url;
    }
    task<BidResult> place_bid(std::int64_t fl_id, double amount, std::string description) override {
        calls.push_back("place_bid " + std::to_string(fl_id));
        bids.push_back({fl_id, amount, description});
        if (during_operation) during_operation();
        if (bid_results.empty()) co_return placed_bid();
        auto result = bid_results.front();
        bid_results.pop_front();
        co_return result;
    }
    task<MessageResult> send_project_message(std::int64_t fl_id, std::string message) override {
        calls.push_back("send_project_message " + std::to_string(fl_id));
        messages.emplace_back(fl_id, message);
        if (during_operation) during_operation();
        if (message_results.empty()) co_return sent_message();
        auto result = message_results.front();
        message_results.pop_front();
        co_return result;
    }
    std::optional<std::string> browser_exit() const override { return exited; }
};

// Hands the worker a browser that plays `script` while the test keeps the script (the
// worker drops its browser when the main task ends).
class BorrowedBrowser final : public BrowserOperations {
public:
    explicit BorrowedBrowser(ScriptedBrowser& script) : script_(script) {}
    task<void> start() override { return script_.start(); }
    task<void> stop() override { return script_.stop(); }
    task<bool> check_login() override { return script_.check_login(); }
    task<void> dismiss_popups() override { return script_.dismiss_popups(); }
    task<void> go_to(std::string url, std::chrono::milliseconds timeout) override {
        return script_.go_to(std::move(url), timeout);
    }
    task<std::string> current_url() override { return script_.current_url(); }
    task<BidResult> place_bid(std::int64_t fl_id, double amount, std::string description) override {
        return script_.place_bid(fl_id, amount, std::move(description));
    }
    task<MessageResult> send_project_message(std::int64_t fl_id, std::string message) override {
        return script_.send_project_message(fl_id, std::move(message));
    }
    std::optional<std::string> browser_exit() const override { return script_.browser_exit(); }

private:
    ScriptedBrowser& script_;
};

}  // namespace ostrelle::bid_worker::testing
