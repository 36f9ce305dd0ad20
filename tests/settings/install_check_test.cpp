// Install self-check tests.
#include <gtest/gtest.h>

#include <memory>

#include "runtime/log.hpp"
#include "shared/settings/install_check.hpp"
#include "shared/settings/version.hpp"
#include "tests/runtime/collecting_handler.hpp"

using namespace ostrelle;
using namespace ostrelle::shared;

namespace {

using Capture = log_testing::CollectingHandler;

// The three arguments of one call to the report hook, kept for later comparison.
struct SentryCall {
    std::string dsn, release, message;
};

// Gathers the two outputs of a failed check: what it logs, through a handler on the check's
// logger, and what it reports, through a hook that stores the call instead of sending it.
class InstallCheckTest : public ::testing::Test {
protected:
    void SetUp() override { log::get_logger("shared.install_check").add_handler(capture); }
    // The logger outlives the fixture, so the handler is taken off again; otherwise it would go on
    // collecting records from later tests.
    void TearDown() override { log::get_logger("shared.install_check").remove_handler(capture); }

    // Builds a check that treats the hidden names as missing although they are installed. With the
    // default empty DSN the hook isn't called.
    InstallCheck check_with(std::vector<std::string> hidden, std::string dsn = {}) {
        InstallCheck check;
        check.hidden = std::move(hidden);
        check.version = package_version();
        check.sentry_dsn = std::move(dsn);
        // Captures the fixture by pointer, so the returned check must not be used after the test
        // ends.
        check.report = [this](const std::string& d, const std::string& r, const std::string& m) {
            reports.push_back({d, r, m});
        };
        return check;
    }

    std::shared_ptr<Capture> capture = std::make_shared<Capture>();
    std::vector<SentryCall> reports;
};

}  // namespace

TEST_F(InstallCheckTest, EveryComponentOfThisInstallLoads) {
    EXPECT_EQ(required_components().size(), 12u);
    // A DSN is given on purpose: the empty report list then shows that nothing failed, not that
    // reporting was off.
    EXPECT_NO_THROW(validate_install(check_with({}, "https://key@sentry.local/1")));
    EXPECT_TRUE(capture->records.empty());
    EXPECT_TRUE(reports.empty());
}

TEST_F(InstallCheckTest, MissingComponentsAreNamedInListOrderLoggedAndReported) {
    // The fifth and the ninth role, hidden in the opposite order.
    const std::string expected =
        "ostrelle-shared v1.0.11: missing dependencies: HTTP client (built-in boost-beast-http), "
        "cryptography library (libssl.so.3 from the Debian package libssl3)";
    try {
        // Hidden as libssl first and boost second, yet the expected text names the HTTP client
        // first, so the order comes from the component list.
        validate_install(check_with({"libssl.so.3", "boost-beast-http"}, "https://key@sentry.local/1"));
        FAIL() << "the check must fail";
    } catch (const InstallError& e) {
        EXPECT_EQ(std::string(e.what()), expected);
    }
    // ASSERT rather than EXPECT, because the next lines index the first record and must not run on
    // an empty list.
    ASSERT_EQ(capture->records.size(), 1u);
    EXPECT_EQ(capture->records[0].level, log::Level::error);
    EXPECT_EQ(capture->records[0].message, expected);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].dsn, "https://key@sentry.local/1");
    // The release joins name and version with "@", unlike the message, which writes "v1.0.11"
    // after a space.
    EXPECT_EQ(reports[0].release, "ostrelle-shared@1.0.11");
    EXPECT_EQ(reports[0].message, expected);
}

TEST_F(InstallCheckTest, EachMissingRoleIsNamedOnceWithWhatToInstall) {
    const struct {
        std::vector<std::string> hidden;
        std::string names;
    } cases[] = {
        // One library serves the first and the last role: one entry naming both.
        {{"libpq.so.5"}, "SQL toolkit and database-migration tool (libpq.so.5 from the Debian package libpq5)"},
        // Two libraries of one package are two entries in list order.
        {{"libssl.so.3", "libcrypto.so.3"},
         "JSON Web Token library (libcrypto.so.3 from the Debian package libssl3), "
         "cryptography library (libssl.so.3 from the Debian package libssl3)"},
        {{"libpq.so.5", "ostrelle-settings"},
         "SQL toolkit and database-migration tool (libpq.so.5 from the Debian package libpq5), "
         "settings loader (built-in ostrelle-settings)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names);
        try {
            // No DSN is passed, so these cases look at the exception text alone.
            validate_install(check_with(c.hidden));
            ADD_FAILURE() << "the check must fail";
        } catch (const InstallError& e) {
            EXPECT_EQ(std::string(e.what()), "ostrelle-shared v1.0.11: missing dependencies: " + c.names);
        }
    }
}

TEST_F(InstallCheckTest, NoDsnMeansNoReportAndAFailingReportStillFailsTheCheck) {
    EXPECT_THROW(validate_install(check_with({"libssl.so.3"})), InstallError);
    EXPECT_TRUE(reports.empty());

    auto check = check_with({"libssl.so.3"}, "https://key@sentry.local/1");
    check.report = [](const std::string&, const std::string&, const std::string&) {
        throw std::runtime_error("sentry unreachable");
    };
    // The hook's runtime_error must not replace the InstallError: a host still has to learn that
    // the install is incomplete.
    EXPECT_THROW(validate_install(check), InstallError);
}

TEST_F(InstallCheckTest, WithoutVersionRecordTheFallbackVersionIsUsed) {
    auto check = check_with({"ostrelle-sentry"}, "https://key@sentry.local/1");
    // Passing nullopt stands for an absent version record and gives 0.1.0, which must reach both
    // the message and the release.
    check.version = package_version(std::nullopt);
    EXPECT_THROW(validate_install(check), InstallError);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "ostrelle-shared v0.1.0: missing dependencies: Sentry client (built-in ostrelle-sentry)");
    EXPECT_EQ(reports[0].release, "ostrelle-shared@0.1.0");
}

TEST_F(InstallCheckTest, ASharedObjectThatIsNotOnDiskIsMissing) {
    // The roles are only labels here: "HTTP client" is paired with libssl.so.3, and what decides
    // is whether the named library can be found.
    const std::vector<Component> components = {
        {"HTTP client", "libssl.so.3", Component::Kind::shared_object, "libssl3"},
        {"SQL toolkit", "libostrelle-no-such-library.so.1", Component::Kind::shared_object, "libostrelle1"},
    };
    const auto missing = missing_components(components);
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].name, "libostrelle-no-such-library.so.1");
}
