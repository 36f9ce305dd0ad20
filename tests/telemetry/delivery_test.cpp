// Delivery: rate limits, the queue bound, shutdown against a silent server, a server
// that is down. Nothing of it may block or fail the host.
#include "tests/telemetry/telemetry_fixture.hpp"

namespace ostrelle::telemetry_test {
namespace {

namespace sentry = shared::sentry;

// A monotonic clock that only moves when the test says so.
struct ManualClock {
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    void advance(std::chrono::seconds by) const { *now += by; }
    auto source() const {
        return [now = now] { return *now; };
    }
};

struct RateLimitCase {
    const char* name;
    standins::Response answer;
    bool events_held;
    bool transactions_held;
    // ctest lists the case by its name rather than by its bytes.
    friend void PrintTo(const RateLimitCase& c, std::ostream* out) { *out << c.name; }
};

class RateLimitTest : public TelemetryTest, public ::testing::WithParamInterface<RateLimitCase> {};

TEST_P(RateLimitTest, LimitedCategoriesAreDroppedUntilTheWindowEnds) {
    const auto& param = GetParam();
    ManualClock clock;
    sentry::Options options;
    options.clock = clock.source();
    start_telemetry(options);

    sink.answer_with(param.answer);
    sentry::capture_message("answered with a limit");
    ASSERT_TRUE(flush());
    sink.answer_normally();
    const auto posts_after_limit = sink.envelope_posts();

    sentry::capture_message("inside the window");
    run_task(loop, shared::sentry_transaction("inside the window", [](sentry::Span&) -> task<void> { co_return; }));
    ASSERT_TRUE(flush());
    const auto stats = *sentry::transport_stats();
    EXPECT_EQ(stats.dropped_rate_limited, (param.events_held ? 1u : 0u) + (param.transactions_held ? 1u : 0u));
    EXPECT_EQ(sink.envelope_posts() - posts_after_limit, (param.events_held ? 0u : 1u) + (param.transactions_held ? 0u : 1u));

    clock.advance(std::chrono::seconds(61));
    sentry::capture_message("after the window");
    run_task(loop, shared::sentry_transaction("after the window", [](sentry::Span&) -> task<void> { co_return; }));
    EXPECT_TRUE(delivered(
        [](const SentryItem& i) { return i.type == "event" && i.payload.at("logentry").at("formatted") == "after the window"; }));
    EXPECT_TRUE(delivered(
        [](const SentryItem& i) { return i.type == "transaction" && i.payload.at("transaction") == "after the window"; }));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RateLimitTest,
    ::testing::Values(
        RateLimitCase{"RetryAfterHoldsEverything", standins::Response::text("", 429).with_header("Retry-After", "60"), true, true},
        RateLimitCase{"BareTooManyRequestsHoldsEverythingForAMinute", standins::Response::text("", 429), true, true},
        RateLimitCase{"CategoryHeaderHoldsOnlyErrors",
                      standins::Response::text("", 429).with_header("X-Sentry-Rate-Limits", "60:error;default:key"),
                      true, false},
        RateLimitCase{"HeaderOnASuccessCountsToo",
                      standins::Response::json(json::object{}).with_header("X-Sentry-Rate-Limits", "60:transaction:organization"),
                      false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TelemetryTest, AFullQueueDropsNewEnvelopesAndCountsThem) {
    sentry::Options options;
    options.queue_capacity = 2;
    start_telemetry(options);
    // The loop does not run between these captures, so nothing leaves the queue.
    for (int i = 0; i < 5; ++i) sentry::capture_message(fmt::format("event {}", i));
    EXPECT_EQ(sentry::transport_stats()->dropped_queue_full, 3u);
    EXPECT_EQ(sentry::transport_stats()->queue_high_water, 2u);
    ASSERT_TRUE(flush());
    const auto items = sink.items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].payload.at("logentry").at("formatted"), "event 0");
    EXPECT_EQ(items[1].payload.at("logentry").at("formatted"), "event 1");
    EXPECT_EQ(sentry::transport_stats()->sent, 2u);
}

TEST_F(TelemetryTest, ShutdownWaitsOnlyAsLongAsItsTimeoutForASilentServer) {
    sentry::Options options;
    options.timings.request_timeout = std::chrono::minutes(10);
    start_telemetry(options);
    sink.answer_with(standins::Response::hang());
    sentry::capture_message("never answered");
    sentry::capture_message("still queued");

    EXPECT_FALSE(run_task(loop, shared::close_sentry(200ms)));
    EXPECT_FALSE(sentry::is_initialized());
    // The abandoned post holds nothing on the loop: it runs dry instead of waiting minutes.
    loop.restart();
    loop.run_for(20s);
    EXPECT_TRUE(loop.stopped()) << "the abandoned post still holds the loop";
    EXPECT_EQ(sink.envelope_posts(), 1u);
}

TEST_F(TelemetryTest, AServerThatIsDownOrFailingNeverReachesTheHost) {
    sentry::Options options;
    start_telemetry(options);
    sink.answer_with(standins::Response::text("database on fire", 500));
    log::get_logger("bidder").error("first failure");
    run_task(loop, shared::sentry_transaction("place_bid:FL#1", [](sentry::Span&) -> task<void> { co_return; }));
    ASSERT_TRUE(flush());
    EXPECT_EQ(sentry::transport_stats()->failed, 2u);

    // The client's own complaint about delivery is not fed back as a breadcrumb.
    sink.answer_normally();
    log::get_logger("bidder").error("second failure");
    const auto event = item_of_type("event");
    ASSERT_TRUE(event);
    for (const auto& crumb : payload(*event).at("breadcrumbs").at("values").as_array())
        EXPECT_FALSE(crumb.at("message").as_string().starts_with("Sentry delivery failed")) << json::serialize(crumb);

    sink.stop();
    log::get_logger("bidder").error("nobody listens");
    EXPECT_EQ(run_task(loop, shared::sentry_transaction("place_bid:FL#2", [](sentry::Span&) -> task<int> { co_return 3; })), 3);
    EXPECT_TRUE(flush());
    EXPECT_EQ(sentry::transport_stats()->failed, 4u);
}

}  // namespace
}  // namespace ostrelle::telemetry_test
