// Transactions and spans: statuses, tags, and which requests and errors belong to them.
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>

#include "runtime/http_client.hpp"
#include "standins/common/http_server.hpp"
#include "tests/telemetry/telemetry_fixture.hpp"

namespace ostrelle::telemetry_test {
namespace {

namespace sentry = shared::sentry;

struct PlacementError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class TraceTest : public TelemetryTest {
protected:
    void SetUp() override {
        TelemetryTest::SetUp();
        api.route("POST", "/projects/7/bid-placed", [](const standins::Request&) {
            return standins::Response::json(json::object{{"ok", true}});
        });
        api.route("GET", "/limited", [](const standins::Request&) { return standins::Response::text("slow down", 429); });
        api.route("POST", "/heartbeat", [](const standins::Request&) { return standins::Response::json(json::object{}); });
        api.start();
        start_telemetry();
    }
    void TearDown() override {
        TelemetryTest::TearDown();
        api.stop();
    }

    task<unsigned> request(std::string method, std::string path) {
        http::Request request;
        request.method = std::move(method);
        request.url = api.base_url() + path + "?token=secret";
        co_return (co_await http::send(std::move(request))).status;
    }

    json::object transaction() {
        const auto item = item_of_type("transaction");
        if (!item) throw std::runtime_error("no transaction reached the sink");
        return payload(*item);
    }

    standins::HttpServer api;
};

// Set once; tasks that wait for it go on from then on.
class Signal {
public:
    explicit Signal(asio::io_context& loop) : timer_(loop, asio::steady_timer::time_point::max()) {}
    void fire() {
        fired_ = true;
        timer_.cancel();
    }
    task<void> wait() {
        if (!fired_) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }

private:
    asio::steady_timer timer_;
    bool fired_ = false;
};

const json::object& trace_of(const json::object& payload) { return payload.at("contexts").at("trace").as_object(); }

TEST_F(TraceTest, CompletedWorkIsOkWithItsTagsAndItsRequestsAsSpans) {
    const auto status = run_task(
        loop, shared::sentry_transaction(
                  "place_bid:FL#101", "agent.place_bid", {{"freelancer_project_id", 101}, {"bid_amount", 80.5}},
                  [this](sentry::Span&) -> task<unsigned> {
                      co_await request("POST", "/projects/7/bid-placed");
                      co_return co_await request("GET", "/limited");
                  }));
    EXPECT_EQ(status, 429u);

    const auto body = transaction();
    EXPECT_EQ(body.at("transaction"), "place_bid:FL#101");
    EXPECT_EQ(trace_of(body).at("op"), "agent.place_bid");
    EXPECT_EQ(trace_of(body).at("status"), "ok");
    EXPECT_EQ(tags_of(body).at("freelancer_project_id"), "101");
    EXPECT_EQ(tags_of(body).at("bid_amount"), "80.5");
    EXPECT_EQ(tags_of(body).at("component"), "bidder");
    EXPECT_LE(body.at("start_timestamp").to_number<double>(), body.at("timestamp").to_number<double>());

    const auto& spans = body.at("spans").as_array();
    ASSERT_EQ(spans.size(), 2u);
    const auto& placed = spans[0].as_object();
    EXPECT_EQ(placed.at("op"), "http.client");
    EXPECT_EQ(placed.at("description").as_string(), "POST " + api.base_url() + "/projects/7/bid-placed");
    EXPECT_EQ(placed.at("status"), "ok");
    EXPECT_EQ(placed.at("parent_span_id"), trace_of(body).at("span_id"));
    EXPECT_EQ(placed.at("trace_id"), trace_of(body).at("trace_id"));
    EXPECT_EQ(placed.at("data").at("http.response.status_code"), 200);
    EXPECT_EQ(spans[1].at("status"), "resource_exhausted");
}

TEST_F(TraceTest, FailedWorkIsInternalErrorAndTheCallerGetsTheSameFailure) {
    const PlacementError* thrown = nullptr;
    const PlacementError* caught = nullptr;
    try {
        run_task(loop, shared::sentry_transaction("place_bid:FL#5", "agent.place_bid",
                                                  [&](sentry::Span&) -> task<void> {
                                                      auto failure = std::make_exception_ptr(PlacementError("no form"));
                                                      try {
                                                          std::rethrow_exception(failure);
                                                      } catch (const PlacementError& e) {
                                                          thrown = &e;
                                                      }
                                                      std::rethrow_exception(failure);
                                                      co_return;
                                                  }));
    } catch (const PlacementError& e) {
        caught = &e;
    }
    ASSERT_NE(caught, nullptr);
    EXPECT_EQ(caught, thrown);
    EXPECT_EQ(trace_of(transaction()).at("status"), "internal_error");
}

TEST_F(TraceTest, RequestsOfAnotherTaskStayOutOfTheTransaction) {
    // A heartbeat task, started before the bid, sends its request while the bid is open.
    Signal bid_open(loop);
    Signal heartbeat_sent(loop);
    asio::co_spawn(
        loop,
        [&]() -> task<void> {
            co_await bid_open.wait();
            co_await request("POST", "/heartbeat");
            heartbeat_sent.fire();
        },
        asio::detached);
    run_task(loop, shared::sentry_transaction("place_bid:FL#9", "agent.place_bid",
                                              [&](sentry::Span&) -> task<void> {
                                                  bid_open.fire();
                                                  co_await request("POST", "/projects/7/bid-placed");
                                                  co_await heartbeat_sent.wait();
                                                  co_await request("GET", "/limited");
                                              }));
    ASSERT_TRUE(api.wait_for_request([](const standins::Request& r) { return r.path == "/heartbeat"; }, 5s));

    const auto body = transaction();
    std::vector<std::string> descriptions;
    for (const auto& span : body.at("spans").as_array()) descriptions.emplace_back(span.at("description").as_string());
    EXPECT_EQ(descriptions, (std::vector<std::string>{"POST " + api.base_url() + "/projects/7/bid-placed",
                                                      "GET " + api.base_url() + "/limited"}));
    // The telemetry's own envelope posts are no spans of anything either.
    for (const auto& description : descriptions) EXPECT_EQ(description.find("/envelope/"), std::string::npos);
}

TEST_F(TraceTest, SpansNestAndRequestsHangUnderTheInnermostSpan) {
    run_task(loop, shared::sentry_transaction("analyze:FL#3", [&](sentry::Span&) -> task<void> {
        shared::NamedValues data{{"pages", 2}};
        co_await shared::sentry_span("browser.scrape", "competing bids", std::move(data),
                                     [&](sentry::Span&) -> task<void> {
                                         co_await request("POST", "/projects/7/bid-placed");
                                     });
        bool passed_on = false;
        try {
            co_await shared::sentry_span("analysis", [](sentry::Span&) -> task<void> {
                throw PlacementError("bad numbers");
                co_return;
            });
        } catch (const PlacementError&) {
            passed_on = true;
        }
        EXPECT_TRUE(passed_on);
    }));
    const auto body = transaction();
    EXPECT_EQ(trace_of(body).at("op"), "task");
    const auto& spans = body.at("spans").as_array();
    ASSERT_EQ(spans.size(), 3u);
    // Spans are recorded as they end: the request, then its enclosing span, then the failed one.
    const auto& request_span = spans[0].as_object();
    const auto& scrape = spans[1].as_object();
    const auto& analysis = spans[2].as_object();
    EXPECT_EQ(scrape.at("op"), "browser.scrape");
    EXPECT_EQ(scrape.at("description"), "competing bids");
    EXPECT_EQ(scrape.at("data"), (json::object{{"pages", 2}}));
    EXPECT_EQ(scrape.at("status"), "ok");
    EXPECT_EQ(scrape.at("parent_span_id"), trace_of(body).at("span_id"));
    EXPECT_EQ(request_span.at("parent_span_id"), scrape.at("span_id"));
    EXPECT_EQ(analysis.at("status"), "internal_error");
    EXPECT_EQ(analysis.at("description"), "");
    EXPECT_EQ(trace_of(body).at("status"), "ok");
}

TEST_F(TraceTest, AnErrorLoggedInsideTheWorkIsLinkedToItsTrace) {
    run_task(loop, shared::sentry_transaction("place_bid:FL#4", "agent.place_bid", [](sentry::Span&) -> task<void> {
        co_await sleep_for(1ms);
        log::get_logger("bidder").error("FL#4 — failed: Could not find submit button");
    }));
    log::get_logger("bidder").error("Bid fetch error: HTTP 500");

    const auto inside = delivered(
        [](const SentryItem& i) { return i.type == "event" && i.payload.at("logentry").at("formatted").as_string().starts_with("FL#4"); });
    const auto outside = delivered(
        [](const SentryItem& i) { return i.type == "event" && i.payload.at("logentry").at("formatted").as_string().starts_with("Bid fetch"); });
    ASSERT_TRUE(inside && outside);
    const auto body = transaction();
    EXPECT_EQ(payload(*inside).at("transaction"), "place_bid:FL#4");
    EXPECT_EQ(trace_of(payload(*inside)).at("trace_id"), trace_of(body).at("trace_id"));
    EXPECT_EQ(trace_of(payload(*inside)).at("span_id"), trace_of(body).at("span_id"));
    EXPECT_EQ(inside->envelope_header.at("trace").at("transaction"), "place_bid:FL#4");
    EXPECT_FALSE(payload(*outside).contains("transaction"));
    EXPECT_NE(trace_of(payload(*outside)).at("trace_id"), trace_of(body).at("trace_id"));
}

TEST_F(TraceTest, TheClientsOwnPostOfAnErrorLoggedInsideTheWorkIsNoSpanOfIt) {
    run_task(loop, shared::sentry_transaction("place_bid:FL#6", "agent.place_bid", [](sentry::Span&) -> task<void> {
        log::get_logger("bidder").error("FL#6 — failed: Could not find submit button");
        // The event's post ends while the transaction is still open.
        co_await shared::flush_sentry(10s);
    }));

    ASSERT_TRUE(sink.wait_for_item([](const SentryItem& i) { return i.type == "event"; }, 5s));
    const auto body = transaction();
    for (const auto& span : body.at("spans").as_array())
        EXPECT_EQ(span.at("description").as_string().find("/envelope/"), std::string::npos) << span;
}

TEST_F(TraceTest, ACancelledTransactionPassesTheCancellationOnWithoutAStatus) {
    asio::cancellation_signal stop;
    bool cancelled = false;
    asio::co_spawn(loop,
                   shared::sentry_transaction("place_bid:FL#8", [](sentry::Span&) -> task<void> {
                       co_await sleep_for(std::chrono::hours(1));
                   }),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) { cancelled = is_cancellation(e); }));
    loop.poll();
    stop.emit(asio::cancellation_type::all);
    loop.run_for(5s);
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(trace_of(transaction()).contains("status"));
}

}  // namespace
}  // namespace ostrelle::telemetry_test
