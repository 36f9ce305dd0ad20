// The pieces of the wire format: DSN, rate-limit headers, exception names and tag
// texts, the two hooks.
#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

#include "shared/telemetry/sentry.hpp"
#include "shared/telemetry/dsn.hpp"
#include "shared/telemetry/event.hpp"
#include "shared/telemetry/rate_limits.hpp"

namespace ostrelle::telemetry_test {
namespace {

namespace json = boost::json;
namespace sentry = shared::sentry;
using namespace std::chrono_literals;

struct DsnCase {
    const char* dsn;
    const char* envelope_url;  // empty: rejected
    const char* auth;
    friend void PrintTo(const DsnCase& c, std::ostream* out) { *out << c.dsn; }
};

class DsnTest : public ::testing::TestWithParam<DsnCase> {};

TEST_P(DsnTest, GivesTheEnvelopeUrlOrRejectsWithoutShowingTheKeys) {
    const auto& param = GetParam();
    if (std::string(param.envelope_url).empty()) {
        try {
            sentry::Dsn::parse(param.dsn);
            ADD_FAILURE() << "accepted " << param.dsn;
        } catch (const sentry::DsnError& e) {
            EXPECT_EQ(std::string(e.what()).find("secretkey"), std::string::npos) << e.what();
        }
        return;
    }
    const auto dsn = sentry::Dsn::parse(param.dsn);
    EXPECT_EQ(dsn.envelope_url(), param.envelope_url);
    EXPECT_EQ(dsn.auth_header("ostrelle.cpp/1.0.0"), param.auth);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, DsnTest,
    ::testing::Values(
        DsnCase{"https://public@sentry.example.com/42", "https://sentry.example.com/api/42/envelope/",
                "Sentry sentry_version=7, sentry_client=ostrelle.cpp/1.0.0, sentry_key=public"},
        DsnCase{"http://public:secretkey@127.0.0.1:9000/prefix/path/7", "http://127.0.0.1:9000/prefix/path/api/7/envelope/",
                "Sentry sentry_version=7, sentry_client=ostrelle.cpp/1.0.0, sentry_key=public, sentry_secret=secretkey"},
        DsnCase{"https://secretkey@sentry.example.com/", "", ""},
        DsnCase{"https://secretkey@sentry.example.com", "", ""},
        DsnCase{"https://sentry.example.com/42", "", ""},
        DsnCase{"ftp://secretkey@sentry.example.com/42", "", ""},
        DsnCase{"secretkey at sentry", "", ""},
        DsnCase{"https://secretkey@sentry.example.com/42?x=1", "", ""}));

struct LimitCase {
    const char* name;
    unsigned status;
    std::optional<std::string> rate_limits;
    std::optional<std::string> retry_after;
    // Seconds each category stays limited; 0: not limited.
    int error_for;
    int transaction_for;
    friend void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }
};

class RateLimitHeaderTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(RateLimitHeaderTest, LimitsEachCategoryForItsWindow) {
    const auto& param = GetParam();
    const auto now = std::chrono::steady_clock::now();
    sentry::RateLimits limits;
    limits.update(param.status, param.rate_limits, param.retry_after, now, 60s);
    const auto check = [&](std::string_view category, int seconds) {
        if (seconds == 0) {
            EXPECT_FALSE(limits.is_limited(category, now)) << category;
            return;
        }
        EXPECT_TRUE(limits.is_limited(category, now + std::chrono::seconds(seconds) - 1ms)) << category;
        EXPECT_FALSE(limits.is_limited(category, now + std::chrono::seconds(seconds))) << category;
    };
    check("error", param.error_for);
    check("transaction", param.transaction_for);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, RateLimitHeaderTest,
    ::testing::Values(
        LimitCase{"PerCategoryGroups", 429, "60:transaction:key, 2700:default;error;security:organization", {}, 2700, 60},
        LimitCase{"EmptyCategoriesMeanAll", 429, "30::organization", {}, 30, 30},
        LimitCase{"SpacesAndExtraFieldsIgnored", 200, " 10 : error : key : reason : more ", {}, 10, 0},
        LimitCase{"LaterDeadlineWins", 429, "100:error, 5:error", {}, 100, 0},
        LimitCase{"UnknownCategoriesIgnored", 429, "90:profile;replay:key", {}, 0, 0},
        // Events without an exception count as "default" on the server; ours travel as "error".
        LimitCase{"DefaultHoldsEvents", 429, "40:default:key", {}, 40, 0},
        LimitCase{"HeaderBeatsRetryAfter", 429, "20:transaction", "600", 0, 20},
        LimitCase{"RetryAfterSeconds", 429, {}, "45", 45, 45},
        LimitCase{"BareTooManyRequestsMeansAMinute", 429, {}, {}, 60, 60},
        LimitCase{"UnreadableRetryAfterMeansAMinute", 429, {}, "soon", 60, 60},
        LimitCase{"SuccessWithoutHeaderLimitsNothing", 200, {}, "60", 0, 0},
        LimitCase{"ServerErrorLimitsNothing", 500, {}, {}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RateLimitHeader, RetryAfterAsAnHttpDateInThePastLiftsAtOnce) {
    sentry::RateLimits limits;
    const auto now = std::chrono::steady_clock::now();
    limits.update(429, std::nullopt, "Wed, 21 Oct 2015 07:28:00 GMT", now, 60s);
    EXPECT_FALSE(limits.is_limited("error", now));
}

namespace app {
struct TimeoutError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
template <class T>
struct Wrapped : std::runtime_error {
    Wrapped() : std::runtime_error("wrapped") {}
};
}  // namespace app

template <class E>
std::exception_ptr failure_of(E error) {
    try {
        throw error;
    } catch (...) {
        return std::current_exception();
    }
}

TEST(ExceptionType, IsTheTypesOwnNameWithoutItsNamespaces) {
    EXPECT_EQ(sentry::short_type_name(failure_of(app::TimeoutError("late"))), "TimeoutError");
    // A "::" inside template arguments does not cut the name.
    EXPECT_TRUE(sentry::short_type_name(failure_of(app::Wrapped<app::TimeoutError>())).starts_with("Wrapped<"));
    EXPECT_EQ(sentry::short_type_name(failure_of(std::invalid_argument("x"))), "invalid_argument");
    EXPECT_EQ(sentry::short_type_name(failure_of(42)), "unknown");
    // What Boost throws comes wrapped; the wrapped type is the one reported.
    std::exception_ptr boost_failure;
    try {
        boost::throw_exception(boost::system::system_error(asio::error::connection_refused));
    } catch (...) {
        boost_failure = std::current_exception();
    }
    EXPECT_EQ(sentry::short_type_name(boost_failure), "system_error");
}

TEST(TagText, NumbersAndTextsBecomeTheTextsPeopleExpect) {
    EXPECT_EQ(sentry::tag_text(101), "101");
    EXPECT_EQ(sentry::tag_text(80.5), "80.5");
    EXPECT_EQ(sentry::tag_text(150.0), "150");
    EXPECT_EQ(sentry::tag_text("FL#1"), "FL#1");
    EXPECT_EQ(sentry::tag_text(true), "true");
    EXPECT_EQ(sentry::tag_text(json::string(std::string(250, 'x'))).size(), 200u);
    // Cut by characters, never inside one.
    std::string long_text;
    std::string cut_text;
    for (int i = 0; i < 250; ++i) long_text += "\u00e9";
    for (int i = 0; i < 200; ++i) cut_text += "\u00e9";
    EXPECT_EQ(sentry::tag_text(json::string(long_text)), cut_text);
}

struct HookCase {
    const char* name;
    json::object event;
    bool with_failure;
    json::object expected_tags;
    friend void PrintTo(const HookCase& c, std::ostream* out) { *out << c.name; }
};

class HookTest : public ::testing::TestWithParam<HookCase> {
protected:
    void SetUp() override {
        // Only the component is stored without a DSN.
        shared::init_sentry(asio::system_executor(), "bidder", "0.0.0", sentry::Options{});
    }
};

TEST_P(HookTest, BeforeSendStampsComponentAndExceptionType) {
    const auto& param = GetParam();
    sentry::Hint hint;
    if (param.with_failure) hint.exc_info = failure_of(app::TimeoutError("late"));
    const auto event = shared::_before_send(param.event, hint);
    EXPECT_EQ(event.at("tags"), param.expected_tags);
    EXPECT_EQ(event.at("message"), param.event.at("message"));
    // Transactions get the component only, whatever the hint holds.
    auto expected_transaction_tags = param.expected_tags;
    expected_transaction_tags.erase("exception_type");
    EXPECT_EQ(shared::_before_send_transaction(param.event, hint).at("tags"), expected_transaction_tags);
}

INSTANTIATE_TEST_SUITE_P(
    Events, HookTest,
    ::testing::Values(
        HookCase{"NoTagsMap", {{"message", "m"}}, false, {{"component", "bidder"}}},
        HookCase{"OtherComponentReplaced",
                 {{"message", "m"}, {"tags", {{"component", "scraper"}, {"host", "w1"}}}},
                 false,
                 {{"component", "bidder"}, {"host", "w1"}}},
        HookCase{"FailureNamesItsType", {{"message", "m"}}, true, {{"component", "bidder"}, {"exception_type", "TimeoutError"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrelle::telemetry_test
