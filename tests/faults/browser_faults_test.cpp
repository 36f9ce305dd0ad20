// Faults of the browser under a running worker: Firefox killed at each kind of step, a
// profile held by another Firefox at start, a screenshots folder that cannot be written.
#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>

#include <boost/json/parse.hpp>

#include "browser/driver.hpp"
#include "tests/browser/loop_runner.hpp"
#include "tests/faults/fault_fixture.hpp"

namespace ostrelle::faults {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

const std::string FIREFOX_KILLED_LINE =
    "Firefox ended unexpectedly (killed by signal 9, Killed); stopping so that a fresh worker can start";

struct FirefoxKill {
    const char* name;
    const char* bids;
    const char* messages;
    // The site's page whose request shows that the operation is under way; empty: the
    // kill comes in the poll wait, after the first cycle's fetches.
    const char* page_path;
};

void PrintTo(const FirefoxKill& c, std::ostream* out) { *out << c.name; }

// Each case ends its worker, so each has one of its own.
class FirefoxKilledTest : public FaultTest, public ::testing::WithParamInterface<FirefoxKill> {};

// Every later bid would fail while the heartbeat still told the server the worker is
// alive: the worker ends instead, with a non-zero status, for its supervisor to restart.
TEST_P(FirefoxKilledTest, EndsTheWorkerWithOneErrorLineAndNoReport) {
    const auto& c = GetParam();
    site->start();
    server.set_pending_bids(json::parse(c.bids));
    server.set_pending_messages(json::parse(c.messages));
    WorkerProcess worker;
    // A bid or a message keeps the browser's own pace, the kill comes while it runs.
    auto env = environment(*c.page_path ? short_timings() : short_timings(QUICK_BROWSER_TIMINGS));
    // 3000 ticks of 100 ms: a poll wait of 300 s, five times the exit's bound below, so a
    // wait that missed Firefox's end would show.
    env["POLL_INTERVAL"] = "3000";
    ASSERT_NO_FATAL_FAILURE(start_polling(worker, env));
    if (*c.page_path) {
        ASSERT_TRUE(site->server().wait_for_request([&](const standins::Request& r) { return r.path == c.page_path; },
                                                    60s));
    } else {
        ASSERT_TRUE(server.wait_for(Endpoint::pending_messages, 1, 60s));
    }
    const auto firefox = firefox_of(worker);
    ASSERT_FALSE(firefox.empty());
    for (const pid_t pid : firefox) ::kill(pid, SIGKILL);

    EXPECT_EQ(exit_status(worker, 60s), 1) << worker.output() << worker.errors();
    const auto lines = messages_of(worker);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), FIREFOX_KILLED_LINE), 1) << worker.output();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), ORDERLY_LAST_LINE) << worker.output();
    EXPECT_NE(worker.errors().find("Firefox ended under the running worker"), std::string::npos) << worker.errors();
    EXPECT_TRUE(server.requests_to(Endpoint::bid_placed).empty());
    EXPECT_TRUE(server.requests_to(Endpoint::message_sent).empty());
    // Stopped at its next step: one cycle's fetch of the bid queue, no more.
    EXPECT_EQ(server.requests_to(Endpoint::pending_bids).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FirefoxKilledTest,
    ::testing::Values(
        FirefoxKill{"DuringPlaceBid",
                    R"([{"id": "k1", "freelancer_project_id": 301, "title": "Kill", "bid_amount": 30}])", "[]",
                    "/projects/301"},
        FirefoxKill{"DuringSendProjectMessage", "[]",
                    R"([{"id": "k2", "freelancer_project_id": 302, "title": "Kill", "message": "Hi"}])",
                    "/projects/302"},
        FirefoxKill{"DuringThePollWait", "[]", "[]", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Another Firefox holds the worker's profile: the start fails at once with an error
// that names the profile and the holder, after the shutdown's "Worker stopped.".
TEST_F(FaultTest, ProfileHeldByAnotherFirefoxFailsTheStartClearly) {
    site->start();
    WorkerProcess worker;
    browser::testing::LoopRunner runner;
    auto driver = runner.run(browser::Driver::start());
    browser::LaunchOptions options;
    options.profile_dir = worker.directory() / "browser_data";
    auto holder = runner.run(driver->launch_persistent_context(options));
    worker.start(environment());
    const auto status = worker.wait_for_exit(120s);
    runner.run(holder->close());
    ASSERT_TRUE(status) << worker.output();
    EXPECT_EQ(*status, 1);
    EXPECT_TRUE(firefox_of(worker).empty());
    EXPECT_EQ(messages_of(worker).back(), ORDERLY_LAST_LINE) << worker.output();
    EXPECT_NE(worker.errors().find("is in use by another Firefox"), std::string::npos) << worker.errors();
    EXPECT_TRUE(server.requests().empty());
}

struct UnwritableFolder {
    const char* name;
    unsigned long mount_flags;
    // The reason the screenshot error names.
    const char* reason;
};

void PrintTo(const UnwritableFolder& c, std::ostream* out) { *out << c.name; }

class ScreenshotFolderTest : public FaultTest, public ::testing::WithParamInterface<UnwritableFolder> {};

// A tiny tmpfs over a folder for the life of the object: read-only, or filled to the
// last byte.
class TinyTmpfs {
public:
    TinyTmpfs(const fs::path& folder, unsigned long flags) : folder_(folder) {
        fs::create_directories(folder);
        if (::mount("tmpfs", folder.c_str(), "tmpfs", flags, "size=64k") != 0) {
            error_ = std::strerror(errno);
            return;
        }
        mounted_ = true;
        if (!(flags & MS_RDONLY)) {
            std::ofstream filler(folder / "filler", std::ios::binary);
            const std::string block(4096, 'x');
            while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
        }
    }
    ~TinyTmpfs() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    TinyTmpfs(const TinyTmpfs&) = delete;
    TinyTmpfs& operator=(const TinyTmpfs&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    fs::path folder_;
    bool mounted_ = false;
    std::string error_;
};

// Screenshots that cannot be written fail the bid with a text that says why; nothing is
// reported, and the worker goes on with its cycles.
TEST_P(ScreenshotFolderTest, FailsTheBidWithTheReasonAndGoesOn) {
    WorkerProcess worker;
    const TinyTmpfs screenshots(worker.directory() / "screenshots", GetParam().mount_flags);
    if (!screenshots.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs over the screenshots folder on this machine (" << screenshots.error()
                     << "); run the suite as root to test a " << GetParam().name << " folder";
    }
    site->start();
    server.set_pending_bids(json::parse(
        R"([{"id": "w1", "freelancer_project_id": 701, "title": "Shots", "bid_amount": 70, "description": "Hi"}])"));
    ASSERT_NO_FATAL_FAILURE(start_polling(worker, environment(short_timings(QUICK_BROWSER_TIMINGS))));
    ASSERT_TRUE(wait_for_lines(worker, "Unexpected error: Cannot write the screenshot", 2, 180s))
        << worker.output() << worker.errors();
    EXPECT_NE(worker.output().find(GetParam().reason), std::string::npos) << worker.output();
    EXPECT_TRUE(server.requests_to(Endpoint::bid_placed).empty());
    EXPECT_TRUE(site->record().bids.empty());
    expect_orderly_stop(worker);
}

INSTANTIATE_TEST_SUITE_P(Faults, ScreenshotFolderTest,
                         ::testing::Values(UnwritableFolder{"ReadOnly", MS_RDONLY, "Read-only file system"},
                                           UnwritableFolder{"Full", 0, "No space left on device"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrelle::faults
