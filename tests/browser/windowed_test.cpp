// Firefox with a window, on a virtual X display of the test's own.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "browser/driver.hpp"
#include "standins/marketplace/marketplace_standin.hpp"
#include "tests/browser/loop_runner.hpp"
#include "tests/browser/process_probe.hpp"
#include "tests/browser/xvfb_display.hpp"

namespace ostrelle::browser {
namespace {

namespace fs = std::filesystem;
using testing::LoopRunner;
using testing::XvfbDisplay;
using namespace std::chrono_literals;

std::vector<std::string> environment_of(pid_t pid) {
    // Entries in environ end with a NUL byte, not a newline. A file that cannot be read gives an
    // empty list.
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
    std::vector<std::string> out;
    for (std::string entry; std::getline(in, entry, '\0');) out.push_back(entry);
    return out;
}

bool contains(const std::vector<std::string>& items, const std::string& wanted) {
    // Compares whole entries, so DISPLAY=:9 would not pass for DISPLAY=:90.
    return std::find(items.begin(), items.end(), wanted) != items.end();
}

TEST(WindowedTest, FirefoxWithAWindowDrivesAPageAndLeavesNothingRunning) {
    const auto xvfb = XvfbDisplay::find_xvfb();
    // scripts/bootstrap installs it: a missing Xvfb is a set-up fault, not a reason to skip.
    ASSERT_TRUE(xvfb) << "Xvfb is not installed (Debian package xvfb, installed by scripts/bootstrap); a windowed Firefox needs an X display";
    // Declared before the driver and the context, so it is destroyed after them and Firefox does
    // not lose its display first, even when an assertion ends the test early.
    XvfbDisplay display(*xvfb);

    standins::MarketplaceOptions site_options;
    site_options.require_login = false;
    standins::MarketplaceStandin site(site_options);
    site.start();
    const auto root = fs::temp_directory_path() / fmt::format("ostrelle-windowed-{}", ::getpid());
    // Clears what an earlier run with the same process id may have left.
    fs::remove_all(root);

    LoopRunner runner;
    auto driver = runner.run(Driver::start());
    LaunchOptions options;
    options.profile_dir = root / "profile";
    options.headless = false;
    options.environment = {{"DISPLAY", display.name()}};
    auto context = runner.run(driver->launch_persistent_context(options));
    // Taken while the browser runs: it is needed after the close, as the process group to search.
    const pid_t pid = context->browser_pid();

    // The display went to Firefox alone; nothing told it to run headless.
    const auto firefox_env = environment_of(pid);
    // This also shows that the environment could be read; the next check would pass on an empty
    // list.
    EXPECT_TRUE(contains(firefox_env, "DISPLAY=" + display.name()));
    EXPECT_FALSE(std::any_of(firefox_env.begin(), firefox_env.end(),
                             [](const std::string& e) { return e.starts_with("MOZ_HEADLESS="); }));
    const char* own_display = std::getenv("DISPLAY");
    // Were the test's own DISPLAY the same, the check above could not tell a passed value from an
    // inherited one.
    EXPECT_TRUE(!own_display || display.name() != own_display);

    auto page = context->pages().front();
    runner.run(page->go_to(site.base_url() + "/projects/7", 15s));
    // The options set no size, so this is what the launch gives by default, and it fits the
    // 1600x1200 virtual screen.
    EXPECT_EQ(runner.run(page->evaluate("[innerWidth, innerHeight]")), boost::json::parse("[1280, 900]"));
    auto description = runner.run(page->query_selector("#bidDescription"));
    ASSERT_TRUE(description);
    runner.run(description->fill("typed in a window"));
    // Reads the value back from the element itself, so the text must have reached the page.
    EXPECT_EQ(runner.run(description->evaluate("el => el.value")), "typed in a window");
    const auto shot = root / "window.png";
    runner.run(page->screenshot(shot));
    std::ifstream png(shot, std::ios::binary);
    const std::string head((std::istreambuf_iterator<char>(png)), std::istreambuf_iterator<char>());
    EXPECT_GT(head.size(), 1000u);
    EXPECT_TRUE(head.starts_with("\x89PNG\r\n\x1a\n")) << "not a PNG";

    runner.run(context->close());
    runner.run(driver->stop());
    // Polls for up to ten seconds, since processes may take a moment to end, and covers the
    // helpers in Firefox's group as well as the browser.
    EXPECT_EQ(testing::still_running_in_group(pid), std::vector<pid_t>{}) << "processes of Firefox still run";
    fs::remove_all(root);
}

}  // namespace
}  // namespace ostrelle::browser
