#pragma once
// Runs the agent channel on a loop in the test thread against the endpoint stand-in
// (its own thread), with short back-off seconds, and captures the channel's log lines.
#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include <boost/asio/io_context.hpp>

#include "runtime/async.hpp"
#include "runtime/log.hpp"
#include "runtime/run_until_done.hpp"
#include "shared/agent_channel/agent_ws_client.hpp"
#include "standins/agent_endpoint/agent_endpoint.hpp"

namespace ostrelle::testing {

class CapturedLog final : public log::Handler {
public:
    void emit(const log::Record& record) override { records.push_back(record); }
    std::vector<std::string> messages(log::Level level) const {
        std::vector<std::string> out;
        for (const auto& r : records)
            if (r.level == level) out.push_back(r.message);
        return out;
    }
    std::size_t count_containing(std::string_view text) const {
        std::size_t n = 0;
        for (const auto& r : records)
            if (r.message.find(text) != std::string::npos) ++n;
        return n;
    }
    std::vector<log::Record> records;
};

// The timestamp replaced by a marker, so an envelope can be compared whole.
inline std::string without_timestamp(const std::string& text) {
    static const std::regex stamp(R"("timestamp": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00")");
    return std::regex_replace(text, stamp, R"("timestamp": "T")");
}

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        endpoint.start();
        auto& channel_logger = log::get_logger("shared.ws_client");
        channel_logger.set_level(log::Level::debug);
        channel_logger.add_handler(channel_log);
    }
    void TearDown() override {
        log::get_logger("shared.ws_client").remove_handler(channel_log);
        endpoint.stop();
    }

    shared::AgentChannelTimings short_timings() const {
        shared::AgentChannelTimings t;
        t.backoff_second = std::chrono::milliseconds(2);
        t.close_timeout = std::chrono::milliseconds(500);
        t.open_timeout = std::chrono::milliseconds(2000);
        return t;
    }

    std::unique_ptr<shared::AgentWSClient> make_client(std::string key = "test-key", std::string url = {}) {
        return std::make_unique<shared::AgentWSClient>(loop, "bidder", "bidder-test",
                                                       url.empty() ? endpoint.url() : url, std::move(key),
                                                       short_timings());
    }

    // Runs body on the loop until it ends; a hung body fails the test after 20 s.
    void run(std::function<task<void>()> body) { run_until_done(loop, body(), std::chrono::seconds(20)); }

    // Waits on the loop (so the channel keeps running) until ready() holds; false at
    // the deadline. The predicate is taken by reference and predicates capture by
    // reference only: GCC 12 may destroy a temporary in a co_await expression twice.
    template <class Ready>
    task<bool> wait_until(const Ready& ready, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = steady_clock::now() + limit;
        while (!ready()) {
            if (steady_clock::now() >= deadline) co_return false;
            co_await sleep_for(std::chrono::milliseconds(2));
        }
        co_return true;
    }

    task<bool> wait_for_messages(std::size_t n) {
        const auto ready = [this, n] { return endpoint.messages().size() >= n; };
        co_return co_await wait_until(ready);
    }

    task<bool> wait_for_line(std::string text, std::size_t n = 1) {
        const auto ready = [this, &text, n] { return channel_log->count_containing(text) >= n; };
        co_return co_await wait_until(ready);
    }

    asio::io_context loop;
    standins::AgentEndpoint endpoint;
    std::shared_ptr<CapturedLog> channel_log = std::make_shared<CapturedLog>();
};

}  // namespace ostrelle::testing
