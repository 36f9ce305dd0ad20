// Start-up, scope data and log capture, seen from the sink.
#include <unistd.h>

#include <climits>
#include <stdexcept>

#include "tests/telemetry/telemetry_fixture.hpp"

namespace ostrelle::telemetry_test {
namespace {

namespace sentry = shared::sentry;

std::string machine_name() {
    char name[HOST_NAME_MAX + 1] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

struct TimeoutError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

TEST_F(TelemetryTest, WithoutDsnOnlyTheComponentIsStoredAndScopesStillRunTheWork) {
    auto handler = std::make_shared<CollectingHandler>();
    log::get_logger("shared.sentry").add_handler(handler);
    shared::init_sentry(loop.get_executor(), "bidder", "0.0.0", sentry::Options{});
    log::get_logger("shared.sentry").remove_handler(handler);

    EXPECT_EQ(shared::sentry_component(), "bidder");
    EXPECT_FALSE(sentry::is_initialized());
    EXPECT_TRUE(handler->records.empty());

    const int value = run_task(loop, shared::sentry_transaction("place_bid:FL#1", "agent.place_bid",
                                                                [](sentry::Span&) -> task<int> { co_return 7; }));
    EXPECT_EQ(value, 7);
    EXPECT_THROW(run_task(loop, shared::sentry_transaction("place_bid:FL#2", [](sentry::Span&) -> task<void> {
                     throw TimeoutError("page did not load");
                     co_return;
                 })),
                 TimeoutError);
    log::get_logger("bidder").error("nobody hears this");
    EXPECT_EQ(sink.envelope_posts(), 0u);
}

TEST_F(TelemetryTest, StartUpLogsTheLineAndEveryEventCarriesTheProcessWideFields) {
    auto handler = std::make_shared<CollectingHandler>();
    log::get_logger("shared.sentry").add_handler(handler);
    start_telemetry();
    log::get_logger("shared.sentry").remove_handler(handler);

    ASSERT_TRUE(sentry::is_initialized());
    const std::string host = machine_name();
    const json::value host_value = json::string(host);
    ASSERT_EQ(handler->records.size(), 1u);
    EXPECT_EQ(handler->records[0].level, log::Level::info);
    EXPECT_EQ(handler->records[0].message,
              "Sentry initialized: component=bidder host=" + host + " release=bidder@0.0.0");

    sentry::capture_message("install check failed", "error");
    const auto event = item_of_type("event");
    ASSERT_TRUE(event);
    const auto& body = payload(*event);
    EXPECT_EQ(body.at("level"), "error");
    EXPECT_EQ(body.at("logentry").at("formatted"), "install check failed");
    EXPECT_EQ(body.at("release"), "bidder@0.0.0");
    EXPECT_EQ(body.at("environment"), "production");
    EXPECT_EQ(body.at("server_name"), host_value);
    EXPECT_EQ(body.at("platform"), "native");
    EXPECT_EQ(tags_of(body).at("component"), "bidder");
    EXPECT_EQ(tags_of(body).at("host"), host_value);
    EXPECT_FALSE(tags_of(body).contains("exception_type"));
    EXPECT_FALSE(body.contains("user"));
    // Auth and trace header as the server wants them.
    EXPECT_NE(event->auth.find("sentry_key=public"), std::string::npos);
    EXPECT_NE(event->auth.find("sentry_client=ostrelle.cpp/"), std::string::npos);
    const auto& trace = event->envelope_header.at("trace").as_object();
    EXPECT_EQ(trace.at("trace_id"), body.at("contexts").at("trace").at("trace_id"));
    EXPECT_EQ(trace.at("public_key"), "public");
    EXPECT_TRUE(event->envelope_header.contains("sent_at"));
}

TEST_F(TelemetryTest, MalformedDsnLeavesTelemetryOffWithALineThatHidesTheKeys) {
    auto handler = std::make_shared<CollectingHandler>();
    log::get_logger("shared.sentry").add_handler(handler);
    sentry::Options options;
    options.dsn = "https://topsecretkey:hiddenpass@sentry.example.com/";
    shared::init_sentry(loop.get_executor(), "bidder", "0.0.0", options);
    log::get_logger("shared.sentry").remove_handler(handler);

    EXPECT_FALSE(sentry::is_initialized());
    ASSERT_EQ(handler->records.size(), 1u);
    const auto& line = handler->records[0];
    EXPECT_EQ(line.level, log::Level::error);
    EXPECT_NE(line.message.find("project id"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("topsecretkey"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("hiddenpass"), std::string::npos) << line.message;
}

TEST_F(TelemetryTest, LogRecordsBecomeBreadcrumbsBelowErrorAndEventsFromError) {
    start_telemetry();
    auto& logger = log::get_logger("bidder.browser");
    logger.debug("too low to matter");
    logger.info("Placing bid on FL#101");
    logger.warning("Submit button slow — retrying");
    flush();
    EXPECT_EQ(sink.envelope_posts(), 0u) << "INFO and WARNING must not become events";

    std::exception_ptr failure;
    try {
        try {
            throw std::runtime_error("socket closed");
        } catch (...) {
            std::throw_with_nested(TimeoutError("page did not load in 15 s"));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    log::get_logger("bidder").error("Bid placement error: page did not load in 15 s", failure);
    log::get_logger("shared.ws_client").error("WS send failed");

    const auto first = delivered(0);
    const auto second = delivered(1);
    ASSERT_TRUE(first && second);
    const auto& with_failure = payload(*first);
    EXPECT_EQ(with_failure.at("logger"), "bidder");
    EXPECT_EQ(with_failure.at("level"), "error");
    EXPECT_EQ(with_failure.at("logentry").at("formatted"), "Bid placement error: page did not load in 15 s");
    EXPECT_EQ(tags_of(with_failure).at("exception_type"), "TimeoutError");
    EXPECT_EQ(tags_of(with_failure).at("component"), "bidder");
    const auto& values = with_failure.at("exception").at("values").as_array();
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].at("value"), "socket closed");  // the root cause comes first
    EXPECT_EQ(values[1].at("type"), "TimeoutError");
    EXPECT_EQ(values[1].at("mechanism").at("type"), "logging");

    // The start-up line, then the two records of the host; DEBUG is left out.
    const auto& crumbs = with_failure.at("breadcrumbs").at("values").as_array();
    ASSERT_EQ(crumbs.size(), 3u);
    EXPECT_EQ(crumbs[0].at("category"), "shared.sentry");
    EXPECT_EQ(crumbs[1].at("message"), "Placing bid on FL#101");
    EXPECT_EQ(crumbs[1].at("category"), "bidder.browser");
    EXPECT_EQ(crumbs[1].at("level"), "info");
    EXPECT_EQ(crumbs[2].at("level"), "warning");
    EXPECT_EQ(crumbs[2].at("type"), "log");

    const auto& plain = payload(*second);
    EXPECT_EQ(plain.at("logger"), "shared.ws_client");
    EXPECT_FALSE(plain.contains("exception"));
    EXPECT_FALSE(tags_of(plain).contains("exception_type"));
    // The earlier ERROR record goes with later events as a breadcrumb.
    EXPECT_EQ(plain.at("breadcrumbs").at("values").as_array().back().at("level"), "error");
}

TEST_F(TelemetryTest, UserAndManualBreadcrumbsGoWithLaterEvents) {
    start_telemetry();
    shared::set_user_context("42");
    shared::add_breadcrumb("opened the page");
    shared::add_breadcrumb("chose amount", "bid", "warning", {{"amount", 80.5}, {"fl_id", 101}});
    sentry::capture_message("first");
    shared::set_user_context("7", "alice", "alice@example.com");
    sentry::capture_message("second");

    const auto first = delivered(0);
    const auto second = delivered(1);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(payload(*first).at("user"), (json::object{{"id", "42"}}));
    EXPECT_EQ(payload(*second).at("user"),
              (json::object{{"id", "7"}, {"username", "alice"}, {"email", "alice@example.com"}}));

    const auto& crumbs = payload(*first).at("breadcrumbs").at("values").as_array();
    ASSERT_EQ(crumbs.size(), 3u);  // the start-up line comes first
    EXPECT_EQ(crumbs[1].at("message"), "opened the page");
    EXPECT_EQ(crumbs[1].at("category"), "app");
    EXPECT_EQ(crumbs[1].at("level"), "info");
    EXPECT_FALSE(crumbs[1].as_object().contains("data"));
    EXPECT_EQ(crumbs[2].at("category"), "bid");
    EXPECT_EQ(crumbs[2].at("level"), "warning");
    EXPECT_EQ(crumbs[2].at("data"), (json::object{{"amount", 80.5}, {"fl_id", 101}}));
}

TEST_F(TelemetryTest, TextsOutsideAsciiKeepTheirExactByteLength) {
    start_telemetry();
    log::get_logger("bidder").error("FL#7 — “Café” dashboard failed ✓");
    const auto event = item_of_type("event");
    ASSERT_TRUE(event);  // the sink's strict reader checks every item's byte length
    EXPECT_EQ(payload(*event).at("logentry").at("formatted"), "FL#7 — “Café” dashboard failed ✓");
}

TEST_F(TelemetryTest, AFailedInstallCheckIsReportedByAClientOfItsOwnAndDelivered) {
    shared::report_install_failure(sink.dsn(), "ostrelle-shared@1.0.11",
                                   "ostrelle-shared v1.0.11: missing dependencies: libssl.so.3");
    // Delivered before the call returns: the host is about to fail its start.
    const auto event = sink.wait_for_item(0, 0ms);
    ASSERT_TRUE(event);
    EXPECT_EQ(payload(*event).at("release"), "ostrelle-shared@1.0.11");
    EXPECT_EQ(payload(*event).at("level"), "error");
    EXPECT_EQ(payload(*event).at("logentry").at("formatted"), "ostrelle-shared v1.0.11: missing dependencies: libssl.so.3");
    EXPECT_FALSE(sentry::is_initialized());
}

TEST_F(TelemetryTest, AFailedInstallCheckUsesTheClientThatIsAlreadyOn) {
    start_telemetry();
    shared::report_install_failure("http://other@127.0.0.1:1/1", "ostrelle-shared@1.0.11", "missing dependencies");
    const auto event = delivered(0);
    ASSERT_TRUE(event);
    EXPECT_EQ(payload(*event).at("release"), "bidder@0.0.0");
    EXPECT_EQ(payload(*event).at("logentry").at("formatted"), "missing dependencies");
}

}  // namespace
}  // namespace ostrelle::telemetry_test
