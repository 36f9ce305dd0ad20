// The marketplace API client's spans, as they reach a Sentry sink inside the caller's
// transaction.
#include "shared/marketplace_api/freelancer_client.hpp"
#include "standins/marketplace_api/marketplace_api_standin.hpp"
#include "tests/marketplace_api/client_fixture.hpp"
#include "tests/telemetry/telemetry_fixture.hpp"

namespace ostrelle::marketplace_api_test {
namespace {

namespace sentry = shared::sentry;

class ClientTraceTest : public telemetry_test::TelemetryTest {
protected:
    void SetUp() override {
        TelemetryTest::SetUp();
        api.start();
        start_telemetry();
    }
    void TearDown() override {
        TelemetryTest::TearDown();
        api.stop();
    }

    standins::MarketplaceApiStandin api;
};

// Gives the first match, or null when there is none. The pointer leads into spans and is good only
// while that array lives.
const json::object* span_described(const json::array& spans, const std::string& description) {
    for (const auto& span : spans) {
        if (span.at("description") == json::value(description)) return &span.as_object();
    }
    return nullptr;
}

TEST_F(ClientTraceTest, EachRequestIsASpanWithItsDataAndStatus) {
    api.script({.response = success(json::object{{"id", 7}}).with_header("ratelimit-remaining", "120")});
    api.script({.response = Response::text("slow down", 429)});
    api.script({.response = Response::text("gone", 404)});
    FreelancerClient client(api.origin(), shared::FreelancerAccount{TOKEN, std::string("42")}, short_timings());
    telemetry_test::run_task(loop, shared::sentry_transaction("api_check", [&](sentry::Span&) -> task<void> {
        co_await client.get_project(7);
        for (std::int64_t project : {8, 9}) {
            // Both failures are caught inside the loop: an error escaping at project 8 would end
            // the task before project 9 is requested.
            try {
                co_await client.get_project(project);
            } catch (const shared::FreelancerAPIError&) {
            }
        }
    }));

    const auto item = item_of_type("transaction");
    ASSERT_TRUE(item);
    EXPECT_THAT(item->raw_payload, ::testing::Not(::testing::HasSubstr(TOKEN)));
    const auto& spans = payload(*item).at("spans").as_array();

    const auto* ok = span_described(spans, "freelancer GET /projects/0.1/projects/7/");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->at("op"), "http.client");
    EXPECT_EQ(ok->at("status"), "ok");
    // 200 is the count before the first answer; 120 comes from that answer's ratelimit-remaining
    // header, and the next request starts from it.
    EXPECT_EQ(ok->at("data"), (json::object{{"http.method", "GET"},
                                            {"http.url", api.origin() + "/api/projects/0.1/projects/7/"},
                                            {"freelancer.rate_remaining", 200},
                                            {"http.status_code", 200},
                                            {"freelancer.rate_remaining_after", 120}}));

    const auto* limited = span_described(spans, "freelancer GET /projects/0.1/projects/8/");
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->at("status"), "resource_exhausted");
    EXPECT_EQ(limited->at("data").at("freelancer.rate_remaining"), 120);
    EXPECT_EQ(limited->at("data").at("http.status_code"), 429);

    const auto* missing = span_described(spans, "freelancer GET /projects/0.1/projects/9/");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->at("status"), "internal_error");
    // The scripted 429 names no count, yet this request starts from 50, no longer from 120.
    EXPECT_EQ(missing->at("data").at("freelancer.rate_remaining"), 50);

    // The HTTP client's own span of the request hangs under the client's span.
    int children = 0;
    for (const auto& span : spans) {
        if (span.at("parent_span_id") == ok->at("span_id")) ++children;
    }
    EXPECT_EQ(children, 1);
}

}  // namespace
}  // namespace ostrelle::marketplace_api_test
