#pragma once
// A Sentry sink on loopback and the loop that the client runs on, fresh for each test.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include <boost/asio/io_context.hpp>

#include "runtime/log.hpp"
#include "runtime/run_until_done.hpp"
#include "tests/runtime/collecting_handler.hpp"
#include "shared/telemetry/sentry.hpp"
#include "standins/sentry_sink/sentry_sink.hpp"

namespace ostrelle::telemetry_test {

namespace json = boost::json;
using namespace std::chrono_literals;
using standins::SentryItem;

// Runs one task on the loop until it ends and hands back its value or failure; a
// generous bound makes a hang fail the test instead of blocking the run.
template <class T>
T run_task(asio::io_context& loop, task<T> work) {
    return run_until_done(loop, std::move(work), 30s);
}

using log_testing::CollectingHandler;

class TelemetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::root().set_level(log::Level::info);
        sink.start();
    }

    void TearDown() override {
        run_task(loop, shared::close_sentry(0ms));
        log::root().set_level(log::Level::warning);
        EXPECT_TRUE(sink.protocol_errors().empty()) << sink.protocol_errors().front();
        sink.stop();
    }

    // Telemetry for the component "bidder" against the sink, with test tuning.
    void start_telemetry(shared::sentry::Options options = {}) {
        options.dsn = sink.dsn();
        shared::init_sentry(loop.get_executor(), "bidder", shared::DEFAULT_SENTRY_VERSION, std::move(options));
    }

    bool flush() { return run_task(loop, shared::flush_sentry(10s)); }

    const json::object& payload(const SentryItem& item) { return item.payload.as_object(); }

    // The loop runs the client's deliveries; these run it until the queue is empty and
    // then look at what the sink took in.
    std::optional<SentryItem> delivered(std::size_t index) {
        flush();
        return sink.wait_for_item(index, 5s);
    }
    std::optional<SentryItem> delivered(const std::function<bool(const SentryItem&)>& match) {
        flush();
        return sink.wait_for_item(match, 5s);
    }
    std::optional<SentryItem> item_of_type(const std::string& type) {
        return delivered([&](const SentryItem& item) { return item.type == type; });
    }

    asio::io_context loop;
    standins::SentrySink sink;
};

inline const json::object& tags_of(const json::object& payload) { return payload.at("tags").as_object(); }

}  // namespace ostrelle::telemetry_test
