// The library start-up as a host sees it: a component made missing through the
// environment fails the start with the check's message before settings are read.
#include <gtest/gtest.h>

#include <cstdlib>

#include "shared/settings/library.hpp"

using namespace ostrelle::shared;

TEST(LoadLibrary, AMissingComponentFailsTheStartThenAWholeInstallLoads) {
    ::setenv("OSTRELLE_INSTALL_CHECK_HIDE", "libcrypto.so.3", 1);
    ::setenv("SENTRY_DSN", "https://key@sentry.local/3", 1);
    std::vector<std::string> reported;
    set_install_failure_report(
        [&](const std::string&, const std::string&, const std::string& message) { reported.push_back(message); });
    try {
        load_library();
        FAIL() << "the start must fail";
    } catch (const InstallError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "ostrelle-shared v1.0.11: missing dependencies: "
                  "JSON Web Token library (libcrypto.so.3 from the Debian package libssl3)");
    }
    EXPECT_EQ(reported.size(), 1u);

    ::unsetenv("OSTRELLE_INSTALL_CHECK_HIDE");
    ::setenv("WS_URL", "wss://host.test/ws/agent", 1);
    const Settings& settings = load_library();
    EXPECT_EQ(&settings, &get_settings());
    EXPECT_EQ(settings.ws_url, "wss://host.test/ws/agent");
    EXPECT_EQ(reported.size(), 1u);
}
