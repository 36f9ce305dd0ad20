// The process-wide instance: its own test program, so that the working directory and
// environment it is built from belong to this test alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "shared/settings/config.hpp"

namespace fs = std::filesystem;
using namespace ostrelle::shared;

TEST(GetSettings, OneInstanceFixedAtFirstUseAndDotenvStaysOutOfTheEnvironment) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("get-settings-test-{}", ::getpid());
    fs::create_directories(dir);
    std::ofstream(dir / ".env") << "SENTRY_DSN=https://key@sentry.local/7\nWS_URL=wss://dotenv/ws/agent\n";
    fs::current_path(dir);
    ::setenv("ws_url", "wss://environment/ws/agent", 1);
    ::unsetenv("SENTRY_DSN");

    const Settings& first = get_settings();
    EXPECT_EQ(first.ws_url, "wss://environment/ws/agent");
    EXPECT_EQ(first.sentry_dsn, "https://key@sentry.local/7");
    EXPECT_EQ(std::getenv("SENTRY_DSN"), nullptr);

    ::setenv("ws_url", "wss://changed/ws/agent", 1);
    const Settings& second = get_settings();
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(second.ws_url, "wss://environment/ws/agent");
    fs::remove_all(dir);
}
