// Two accounts on one machine, as the systemd template runs them: each the installed
// worker with a state directory of its own, against one marketplace and a project
// server (queue) of its own.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "standins/marketplace/marketplace_standin.hpp"
#include "standins/project_server/project_server_standin.hpp"
#include "tests/e2e/worker_process.hpp"

namespace ostrelle::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// One process as a single pass over /proc found it, sizes in KiB as the kernel prints them. A
// figure that could not be read stays 0, so 0 can mean "not known" as well as "none".
struct ProcessInfo {
    pid_t pid = 0;
    pid_t parent = 0;
    long rss_kib = 0;
    long pss_kib = 0;  // resident memory with shared pages split among their users
    std::string command;  // the command line, arguments joined by blanks
};

// The kernel gives no frozen view: processes come and go while the loop reads, and the files of
// one process are read one after the other. A process that ends midway fails to open or read and
// does not stop the scan.
std::vector<ProcessInfo> processes() {
    std::vector<ProcessInfo> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        // Only all-digit names are pids. Names such as "self" or "meminfo" are passed over here,
        // since std::stoi would throw on them.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        ProcessInfo info;
        info.pid = std::stoi(name);
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);) {
            // The number follows the label after blanks, which std::stoi and std::stol skip, and
            // they stop at the unit: "VmRSS:   10240 kB" gives 10240.
            if (line.starts_with("PPid:")) info.parent = std::stoi(line.substr(5));
            if (line.starts_with("VmRSS:")) info.rss_kib = std::stol(line.substr(6));
        }
        // The kernel may refuse this file for a process of another user; the loop then reads
        // nothing and pss_kib stays 0.
        std::ifstream rollup(entry.path() / "smaps_rollup");
        for (std::string line; std::getline(rollup, line);)
            if (line.starts_with("Pss:")) info.pss_kib = std::stol(line.substr(4));
        std::ifstream cmdline(entry.path() / "cmdline");
        // The kernel ends each argument with a zero byte, so "firefox\0--headless\0" becomes
        // "firefox --headless " with a trailing blank.
        for (std::string word; std::getline(cmdline, word, '\0');) info.command += word + " ";
        // A parent of 0 means that the status could not be read, the process having gone, or that
        // it is a root of the process tree such as pid 1. Neither can be a descendant of a worker.
        if (info.parent != 0) found.push_back(info);
    }
    return found;
}

// Every process below pid (children, their children, ...).
std::vector<ProcessInfo> descendants(pid_t pid) {
    // All passes below work on this one snapshot, so the set of candidates is fixed and the loop
    // must end.
    const auto all = processes();
    std::set<pid_t> family{pid};
    std::vector<ProcessInfo> found;
    // A child can be listed before its parent, so one pass is not enough. With 30 (child of 20)
    // listed before 20 (child of 10), descendants(10) finds 20 in the first pass, 30 in the second
    // and nothing in the third, which ends it. The starting pid itself is not in the result.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& info : all) {
            if (family.contains(info.parent) && !family.contains(info.pid)) {
                family.insert(info.pid);
                found.push_back(info);
                grew = true;
            }
        }
    }
    return found;
}

// Firefox processes whose command line names this profile.
int firefox_on(const fs::path& profile) {
    int count = 0;
    for (const auto& info : processes())
        if (info.command.find("firefox") != std::string::npos && info.command.find(profile.string()) != std::string::npos)
            ++count;
    return count;
}

// The state the worker keeps for a readiness probe.
std::string state_in(const fs::path& dir) {
    // A missing file yields an empty string, so a comparison with an expected state fails instead
    // of throwing.
    std::ifstream file(dir / "worker_state");
    std::string state;
    std::getline(file, state);
    return state;
}

std::vector<std::string> screenshot_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "screenshots")) names.push_back(entry.path().filename());
    return names;
}

// The program is installed once for the suite, while the marketplace and both accounts are made
// anew for each test. Members are destroyed in reverse order, so the accounts go before the site
// they talk to, and in each account the worker goes before its server.
class TwoWorkers : public ::testing::Test {
protected:
    struct Account {
        std::string user;
        standins::ProjectServerStandin server;
        WorkerProcess worker;
    };

    static void SetUpTestSuite() {
        // The pid in the name keeps test processes that run at the same time out of each other's
        // installation.
        prefix_ = new fs::path(fs::temp_directory_path() / fmt::format("ostrelle-install-{}", ::getpid()));
        const auto command = fmt::format("cmake --install '{}' --prefix '{}' > '{}.log' 2>&1", BUILD_DIR,
                                         prefix_->string(), prefix_->string());
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    static void TearDownTestSuite() {
        fs::remove_all(*prefix_);
        delete prefix_;
    }

    void SetUp() override {
        site.start();
        a.user = "alice";
        b.user = "bob";
        for (Account* account : {&a, &b}) account->server.start();
        // The project numbers tell the accounts apart later on: 2xx belongs to Alice, 3xx to Bob.
        // The queues are filled before a worker starts, so its first poll can already find them.
        a.server.set_pending_bids(json::parse(R"([
          {"id": "a1", "freelancer_project_id": 201, "title": "Alice's first", "bid_amount": 120, "description": "A"},
          {"id": "a2", "freelancer_project_id": 202, "title": "Alice's second", "bid_amount": 90, "description": "A"}])"));
        b.server.set_pending_bids(json::parse(R"([
          {"id": "b1", "freelancer_project_id": 301, "title": "Bob's first", "bid_amount": 75, "description": "B"}])"));
    }

    // Logs the account's profile in, then starts the installed worker on its state directory.
    void start(Account& account) {
        // The log-in writes its session to browser_data in the same directory that the worker gets
        // as OSTRELLE_STATE_DIR, and it must have ended before the worker opens that profile.
        const auto dir = account.worker.directory();
        const auto login = account.worker.run(MARKETPLACE_LOGIN_EXE, {(dir / "browser_data").string(), site.base_url(), account.user},
                                              {}, 120s);
        ASSERT_EQ(login.status, 0) << login.errors;
        account.worker.start_program({{"OSTRELLE_API", account.server.api_base()},
                              {"PROJECTS_API_URL", account.server.base_url()},
                              {"FREELANCER_BASE", site.base_url()},
                              {"HEADLESS", "true"},
                              {"WS_URL", "ws://127.0.0.1:9/unused"},
                              {"SENTRY_DSN", ""},
                              {"POLL_INTERVAL", "1"},
                              {"OSTRELLE_STATE_DIR", dir.string()},
                              {"OSTRELLE_TEST_TIMINGS", SHORT_CYCLE_QUICK_BROWSER_TIMINGS}},
                             (*prefix_ / "bin/bid_worker").string(), {});
    }

    int alive(pid_t pid) {
        const auto command = fmt::format("'{}' {} > /dev/null", (*prefix_ / "libexec/ostrelle/bid-worker-alive").string(), pid);
        // std::system returns a wait status, not the exit code: a script that exits with 1 gives
        // 256 on Linux, which WEXITSTATUS turns back into 1. The tests take 0 as alive.
        return WEXITSTATUS(std::system(command.c_str()));
    }

    bool placed(const std::string& user, const std::string& project) const {
        // Asks the marketplace's record, not the worker's output, so a bid counts only once the
        // site has received it.
        for (const auto& bid : site.record().bids)
            if (bid.user == user && bid.project == project) return true;
        return false;
    }

    static inline fs::path* prefix_ = nullptr;
    standins::MarketplaceStandin site;
    Account a;
    Account b;
};

TEST_F(TwoWorkers, EachPlacesItsOwnBidsInItsOwnDirectoryAndStoppingOneLeavesTheOther) {
    start(a);
    start(b);
    for (Account* account : {&a, &b})
        ASSERT_TRUE(account->worker.wait_for_output("Worker started. Polling every 1s...", 120s))
            << account->worker.output() << account->worker.errors();
    // Three is Alice's two bids plus Bob's one.
    ASSERT_TRUE(site.wait_for_record([](const standins::SiteRecord& r) { return r.bids.size() >= 3; }, 300s));
    // The site's record shows only that a bid arrived; this output shows that the worker has
    // marked it too. 202 is the last entry in Alice's queue.
    ASSERT_TRUE(a.worker.wait_for_output("FL#202 \u2014 bid placed and marked (sponsored)", 120s)) << a.worker.output();
    ASSERT_TRUE(b.worker.wait_for_output("FL#301 \u2014 bid placed and marked (sponsored)", 120s)) << b.worker.output();

    // Each bid went out in its own account's session, from its own queue.
    for (const auto& bid : site.record().bids) {
        SCOPED_TRACE(bid.project);
        EXPECT_EQ(bid.user, bid.project.starts_with("2") ? "alice" : "bob");
    }
    EXPECT_TRUE(placed("alice", "201") && placed("alice", "202") && placed("bob", "301"));
    for (const auto& name : screenshot_names(a.worker.directory())) EXPECT_EQ(name.find("_301_"), std::string::npos) << name;
    for (const auto& name : screenshot_names(b.worker.directory()))
        EXPECT_TRUE(name.find("_301_") != std::string::npos || name.find("login") != std::string::npos) << name;

    // Both run the one installed program, and each worker has one Firefox of its own
    // on the profile in its own state directory.
    for (Account* account : {&a, &b}) {
        const auto dir = account->worker.directory();
        // The kernel's link holds the resolved path, so this comparison needs a temp directory
        // reached without symbolic links.
        EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/exe", account->worker.pid())), *prefix_ / "bin/bid_worker");
        // At least one, not exactly one, because several processes of one Firefox can carry the
        // profile path in their command lines.
        EXPECT_GE(firefox_on(dir / "browser_data"), 1);
        EXPECT_EQ(alive(account->worker.pid()), 0);
        EXPECT_EQ(state_in(dir), "polling");
        // Summed RSS counts a shared page once for each process that maps it, PSS splits it: 30
        // MiB shared by three processes adds 90 to the first sum and 30 to the second.
        long worker_kib = 0;
        long firefox_rss_kib = 0;
        long firefox_pss_kib = 0;
        for (const auto& info : processes())
            if (info.pid == account->worker.pid()) worker_kib = info.rss_kib;
        for (const auto& info : descendants(account->worker.pid())) {
            firefox_rss_kib += info.rss_kib;
            firefox_pss_kib += info.pss_kib;
        }
        // Figures for the container's resource requests.
        std::printf("account %s: worker RSS %ld MiB; its Firefox processes: RSS %ld MiB added up, PSS %ld MiB\n",
                    account->user.c_str(), worker_kib / 1024, firefox_rss_kib / 1024, firefox_pss_kib / 1024);
    }

    a.worker.send_signal(SIGTERM);
    // Waiting for the exit comes first, since the checks after it look at what a finished shutdown
    // leaves.
    ASSERT_EQ(a.worker.wait_for_exit(120s), 0) << a.worker.errors();
    EXPECT_EQ(firefox_on(a.worker.directory() / "browser_data"), 0);
    EXPECT_NE(alive(a.worker.pid()), 0);
    EXPECT_EQ(state_in(a.worker.directory()), "stopped");
    EXPECT_GE(firefox_on(b.worker.directory() / "browser_data"), 1);
    EXPECT_EQ(alive(b.worker.pid()), 0);

    // The other worker goes on working.
    b.server.set_pending_bids(json::parse(R"([
      {"id": "b2", "freelancer_project_id": 302, "title": "Bob's second", "bid_amount": 60, "description": "B"}])"));
    // Project 302 was queued only after Alice's worker had exited, so this line proves that Bob's
    // still polls and bids.
    ASSERT_TRUE(b.worker.wait_for_output("FL#302 \u2014 bid placed and marked (sponsored)", 180s)) << b.worker.output();
    EXPECT_TRUE(placed("bob", "302"));
    // Must be checked before the SIGTERM below, which asks this worker to stop as well.
    EXPECT_EQ(b.worker.output().find("Worker stopped."), std::string::npos);
    b.worker.send_signal(SIGTERM);
    EXPECT_EQ(b.worker.wait_for_exit(120s), 0);
}

}  // namespace
}  // namespace ostrelle::e2e
