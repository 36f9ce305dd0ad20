// Launching, closing and losing Firefox; each test runs a browser of its own.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser/driver.hpp"
#include "standins/common/http_server.hpp"
#include "tests/browser/loop_runner.hpp"
#include "tests/browser/process_probe.hpp"

namespace ostrelle::browser {
namespace {

namespace fs = std::filesystem;
using standins::HttpServer;
using standins::Request;
using standins::Response;
using testing::LoopRunner;
using namespace std::chrono_literals;

class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.start();
        root_ = fs::temp_directory_path() / ("ostrelle-lifecycle-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        driver_ = runner_.run(Driver::start());
    }
    void TearDown() override { fs::remove_all(root_); }

    std::unique_ptr<Browser> launch(const fs::path& profile) {
        LaunchOptions options;
        options.profile_dir = profile;
        return runner_.run(driver_->launch_persistent_context(options));
    }

    LoopRunner runner_;
    HttpServer server_;
    fs::path root_;
    std::unique_ptr<Driver> driver_;
};

TEST_F(LifecycleTest, LoginCookieSurvivesARelaunchOnTheSameProfile) {
    server_.route("GET", "/login", [](const Request&) {
        return Response::html("<p>logged in</p>").with_cookie("session", "abc123", "Max-Age=86400");
    });
    server_.route("GET", "/dashboard", [](const Request& r) {
        return Response::html("<p id=who>" + r.cookie("session").value_or("nobody") + "</p>");
    });
    const auto profile = root_ / "nested" / "profile";
    {
        auto context = launch(profile);
        EXPECT_EQ(fs::status(profile).permissions() & fs::perms::all, fs::perms::owner_all);
        // Firefox opens with a page: the context gives it instead of an empty list.
        ASSERT_EQ(context->pages().size(), 1u);
        runner_.run(context->pages().front()->go_to(server_.base_url() + "/login", 10s));
        const int pid = context->browser_pid();
        runner_.run(context->close());
        EXPECT_NE(::kill(pid, 0), 0) << "Firefox still runs after close";
        EXPECT_TRUE(fs::exists(profile / "prefs.js"));
    }
    // A profile folder someone opened to others (or made by hand) is private again.
    fs::permissions(profile, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    auto context = launch(profile);
    EXPECT_EQ(fs::status(profile).permissions() & fs::perms::all, fs::perms::owner_all);
    auto page = context->pages().front();
    runner_.run(page->go_to(server_.base_url() + "/dashboard", 10s));
    auto who = runner_.run(page->query_selector("#who"));
    ASSERT_TRUE(who);
    EXPECT_EQ(runner_.run(who->inner_text()), "abc123");
    runner_.run(context->close());
}

// A background tab gets its timers throttled to once a second: every short wait and
// every timer of the site would then take a second or more. A page we open comes to
// the front as a user's new tab would.
TEST_F(LifecycleTest, FirstPageIsTheSelectedVisibleTab) {
    server_.route("GET", "/", [](const Request&) { return Response::html("<p>front</p>"); });
    auto context = launch(root_ / "front");
    const auto pages = context->pages();
    ASSERT_EQ(pages.size(), 1u);
    auto first = pages.front();
    EXPECT_EQ(runner_.run(first->evaluate("document.visibilityState")), "visible");
    runner_.run(first->go_to(server_.base_url() + "/", 10s));
    EXPECT_EQ(runner_.run(first->evaluate("document.visibilityState")), "visible");

    auto second = runner_.run(context->new_page());
    const auto listed = context->pages();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed.front(), first);
    EXPECT_EQ(listed.back(), second);
    EXPECT_EQ(runner_.run(second->evaluate("document.visibilityState")), "visible");
    runner_.run(context->close());
}

TEST_F(LifecycleTest, ProfileInUseIsAClearError) {
    server_.route("GET", "/", [](const Request&) { return Response::html("<p id=mark>first</p>"); });
    const auto profile = root_ / "shared";
    auto first = launch(profile);
    auto first_page = first->pages().front();
    runner_.run(first_page->go_to(server_.base_url() + "/", 10s));
    try {
        launch(profile);
        ADD_FAILURE() << "a second Firefox started on a profile in use";
    } catch (const DriverError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("in use"), std::string::npos) << what;
        EXPECT_NE(what.find(std::to_string(first->browser_pid())), std::string::npos) << what;
    }
    // The browser that holds the profile goes on as before, and it alone runs on it.
    EXPECT_EQ(testing::running_on_profile(profile), std::vector<pid_t>{first->browser_pid()});
    EXPECT_TRUE(runner_.run(first_page->query_selector("#mark")));
    runner_.run(first->close());
    auto again = launch(profile);  // the lock went with the first browser
    runner_.run(again->close());
}

}  // namespace
}  // namespace ostrelle::browser
