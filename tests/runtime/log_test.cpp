// Logging facility tests.
#include "runtime/log.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <stdexcept>

#include "tests/runtime/collecting_handler.hpp"

namespace ostrelle::log {
namespace {

using log_testing::CollectingHandler;

// Checks how a log record becomes console text and which receivers get it: handlers on a logger's
// ancestors, standard error when no handler sees the record, and observers. Loggers are looked up
// by name and the same name gives the same object, so a level or handler set in one test stays for
// later ones. The tests that use loggers therefore each take names of their own.
TEST(ConsoleLine, HasTheFixedShape) {
    Record record{"bidder.browser", Level::info, "Browser started", std::chrono::system_clock::now(), nullptr};
    const std::string line = format_console_line(record);
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} \[INFO\] bidder\.browser: Browser started)")))
        << line;
}

TEST(ConsoleLine, FailureReportFollowsOnTheNextLines) {
    std::exception_ptr error;
    try {
        try {
            throw std::runtime_error("inner cause");
        } catch (...) {
            // Wraps the runtime_error being handled inside the new logic_error. That link is what
            // lets the formatter print the "Caused by" line.
            std::throw_with_nested(std::logic_error("outer failure"));
        }
    } catch (...) {
        // The exception_ptr keeps the outer error, and the inner one nested in it, alive beyond
        // the catch block.
        error = std::current_exception();
    }
    Record record{"bidder", Level::error, "Unexpected error", std::chrono::system_clock::now(), error};
    const std::string line = format_console_line(record);
    EXPECT_NE(line.find("[ERROR] bidder: Unexpected error\n"), std::string::npos) << line;
    EXPECT_NE(line.find("outer failure"), std::string::npos);
    EXPECT_NE(line.find("\nCaused by: std::runtime_error: inner cause"), std::string::npos) << line;
}

TEST(Loggers, RecordsTravelToAncestorsAndHonourThresholds) {
    auto& parent = get_logger("hierarchy_test");
    auto& child = get_logger("hierarchy_test.child");
    // The child is given no level of its own, so its info record gets through on the parent's
    // setting.
    parent.set_level(Level::debug);
    auto all = std::make_shared<CollectingHandler>();
    auto warnings = std::make_shared<CollectingHandler>();
    // The threshold belongs to the handler, not the logger: "one" reaches only all, while "two"
    // reaches both.
    warnings->threshold = Level::warning;
    parent.add_handler(all);
    parent.add_handler(warnings);

    child.info("one");
    child.warning("two");
    // Shares the leading text but is no descendant, since levels are parted by a dot. Were it
    // matched by prefix alone, all would hold three records.
    get_logger("hierarchy_test_other").warning("elsewhere");

    ASSERT_EQ(all->records.size(), 2u);
    EXPECT_EQ(all->records[0].logger, "hierarchy_test.child");
    ASSERT_EQ(warnings->records.size(), 1u);
    EXPECT_EQ(warnings->records[0].message, "two");
    EXPECT_EQ(&get_logger("hierarchy_test.child"), &child);
}

TEST(Loggers, LastResortPrintsBareWarningsOnlyWhileNoHandlerSeesTheRecord) {
    auto& logger = get_logger("last_resort_test");
    testing::internal::CaptureStderr();
    // Info lies below warning and is dropped here; the warning comes out as its message alone,
    // with no time, level or logger name.
    logger.info("dropped before set-up");
    logger.warning("shown bare");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "shown bare\n");
}

TEST(Loggers, ObserversSeeRecordsThatPassTheLoggersLevel) {
    std::vector<std::string> seen;
    // The observer writes to a local vector by reference, so it must be removed before the test
    // returns.
    const int id = add_observer([&](const Record& r) { seen.push_back(r.message); });
    auto& logger = get_logger("observer_test");
    logger.set_level(Level::info);
    logger.debug("below");
    logger.info("above");
    remove_observer(id);
    logger.info("after removal");
    EXPECT_EQ(seen, std::vector<std::string>{"above"});
}

}  // namespace
}  // namespace ostrelle::log
