/*
 * Lets tests drive the real client against a local server and look at both ends of the exchange. A
 * test scripts answers on api, builds a client with make_client and drives each coroutine to its
 * end with run; it then reads what arrived from api.requests() and what was logged from
 * messages(). SetUp has to come first, since make_client needs the origin of a started server.
 */
#pragma once
// A marketplace API stand-in, a loop and a client with short pauses, fresh for each
// test; the client's log lines are collected, and none may carry the token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "runtime/log.hpp"
#include "runtime/run_until_done.hpp"
#include "tests/runtime/collecting_handler.hpp"
#include "shared/marketplace_api/freelancer_client.hpp"
#include "standins/marketplace_api/marketplace_api_standin.hpp"

namespace ostrelle::marketplace_api_test {

namespace json = boost::json;
using namespace std::chrono_literals;
using shared::FreelancerClient;
using shared::FreelancerTimings;
using standins::Response;
using standins::ScriptedAnswer;

inline constexpr const char* TOKEN = "tok-Secret-7f3a9c";

// Short pauses whose proportions keep the production ones: the throttle's second is
// long enough to tell from the spacing.
inline FreelancerTimings short_timings() {
    FreelancerTimings timings;
    timings.request_timeout = 5000ms;
    timings.request_spacing = 40ms;
    // Throttle waits are counted in this unit: a budget of 10 asks for 6.0 of them, 60 ms here,
    // against a spacing of 40 ms.
    timings.throttle_second = 10ms;
    timings.rate_limited_pause = 150ms;
    timings.retry_wait_unit = 20ms;
    timings.retry_wait_min = 60ms;
    timings.retry_wait_max = 600ms;
    return timings;
}

inline Response success(json::value result) {
    return Response::json(json::object{{"status", "success"}, {"result", std::move(result)}});
}

using log_testing::CollectingHandler;

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::root().set_level(log::Level::info);
        log::get_logger("shared.freelancer_api").add_handler(lines);
        api.start();
    }

    // The logger outlives the fixture, so the handler is taken off and the root level put back
    // before the next test. The token check runs here to cover each test without its help.
    void TearDown() override {
        log::get_logger("shared.freelancer_api").remove_handler(lines);
        log::root().set_level(log::Level::warning);
        for (const auto& record : lines->records) EXPECT_THAT(record.message, ::testing::Not(::testing::HasSubstr(TOKEN)));
        api.stop();
    }

    // The default user id is text; a test for an unconfigured account passes the number 0 instead.
    std::unique_ptr<FreelancerClient> make_client(FreelancerTimings timings = short_timings(),
                                                  shared::UserId user_id = std::string("42")) {
        return std::make_unique<FreelancerClient>(api.origin(), shared::FreelancerAccount{TOKEN, user_id}, timings);
    }

    template <class T>
    T run(task<T> work) {
        return run_until_done(loop, std::move(work), 60s);
    }

    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& record : lines->records) out.push_back(record.message);
        return out;
    }

    asio::io_context loop;
    standins::MarketplaceApiStandin api;
    std::shared_ptr<CollectingHandler> lines = std::make_shared<CollectingHandler>();
};

}  // namespace ostrelle::marketplace_api_test
