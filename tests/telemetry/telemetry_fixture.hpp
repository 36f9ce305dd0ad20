#pragma once
// A Sentry sink on loopback and the loop that the client runs on, fresh for each test.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/log.hpp"
#include "shared/sentry.hpp"
#include "standins/sentry_sink/sentry_sink.hpp"

namespace ostrelle::telemetry_test {

namespace json = boost::json;
using namespace std::chrono_literals;
using standins::SentryItem;

// Runs one task on the loop until it ends and hands back its value or failure.
template <class T>
T run_task(asio::io_context& loop, task<T> work) {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    std::exception_ptr failure;
    bool done = false;
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(loop, std::move(work), [&](std::exception_ptr e) {
            failure = e;
            done = true;
        });
    } else {
        asio::co_spawn(loop, std::move(work), [&](std::exception_ptr e, T value) {
            failure = e;
            if (!e) result.emplace(std::move(value));
            done = true;
        });
    }
    loop.restart();
    // A generous bound so a hang fails the test instead of blocking the run.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done && std::chrono::steady_clock::now() < give_up) loop.run_one_for(100ms);
    if (!done) throw std::runtime_error("the task did not end within 30 s");
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

class CollectingHandler final : public log::Handler {
public:
    std::vector<log::Record> records;
    void emit(const log::Record& record) override { records.push_back(record); }
};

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
