// Faults of the Sentry server: every ERROR line still becomes an event to send, yet
// the worker never waits on the sink, and its stop waits at most the bounded flush.
#include <ostream>

#include <boost/json/array.hpp>

#include "standins/sentry_sink/sentry_sink.hpp"
#include "tests/faults/fault_fixture.hpp"

namespace ostrelle::faults {
namespace {

struct SinkFault {
    const char* name;
    // none: the sink is down (nothing listens at the DSN's port).
    std::optional<standins::Response> answer;
};

// Test listings show the case by its name, not its bytes.
void PrintTo(const SinkFault& fault, std::ostream* out) { *out << fault.name; }

// Each case keeps a worker of its own: the stop under the sink's fault is what it
// checks, and the DSN, like a rate limit the sink announced, lives as long as the worker.
class SentryFaultTest : public FaultTest, public ::testing::WithParamInterface<SinkFault> {};

TEST_P(SentryFaultTest, TheWorkerKeepsItsPaceAndStopsWithinTheFlushBound) {
    const auto& c = GetParam();
    standins::SentrySink sink;
    sink.start();
    const auto dsn = sink.dsn();
    if (c.answer) {
        sink.answer_with(*c.answer);
    } else {
        sink.stop();
    }
    site->start();
    // An ERROR line, and so an event, in every cycle.
    server.set_fault(Endpoint::pending_bids, standins::faults::status(500));
    WorkerProcess worker;
    auto env = environment(short_timings(QUICK_BROWSER_TIMINGS));
    env["SENTRY_DSN"] = dsn;
    ASSERT_NO_FATAL_FAILURE(start_polling(worker, env));
    ASSERT_TRUE(wait_for_lines(worker, "API error: ", 1, 60s)) << worker.output() << worker.errors();
    // A cycle takes a fraction of a second here; one that waited on the sink (5 s for
    // the slow one, for ever for the one that never answers) would take ten far longer.
    EXPECT_TRUE(wait_for_lines(worker, "API error: ", 11, 20s)) << worker.output();
    if (c.answer) {
        EXPECT_GE(sink.envelope_posts(), 1u);
    }

    const auto signalled = std::chrono::steady_clock::now();
    worker.send_signal(SIGTERM);
    EXPECT_EQ(exit_status(worker), 0) << worker.output() << worker.errors();
    const auto stop_took = std::chrono::steady_clock::now() - signalled;
    EXPECT_EQ(messages_of(worker).back(), ORDERLY_LAST_LINE);
    // The flush and the loop's drain are bounded at 1 s each here; the rest is the
    // browser's close. Without the bounds a sink that never answers would hold the exit.
    EXPECT_LT(stop_took, 30s);
    std::printf("%s: stop took %lld ms\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stop_took).count()));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SentryFaultTest,
    ::testing::Values(
        SinkFault{"Down", std::nullopt},
        SinkFault{"NeverAnswering", standins::Response::hang()},
        SinkFault{"Slow", standins::Response::json(boost::json::object{}).with_delay(std::chrono::seconds(5))},
        SinkFault{"RateLimited", standins::Response::text("", 429)
                                     .with_header("Retry-After", "60")
                                     .with_header("X-Sentry-Rate-Limits", "60:error;default;transaction:organization")},
        SinkFault{"ServerError", standins::Response::text("boom", 500)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrelle::faults
