// Two accounts in two containers of the project's image, as an operator runs them:
// the image built with podman from deploy/Containerfile (its runtime stage on the
// tree this build installs), each container as the image's own user on a volume
// whose root belongs to root (as Kubernetes hands one over), with its own settings
// file and a profile logged in beforehand, against the stand-ins on the host's
// loopback. Then one account's pod as its Kubernetes overlay renders it, played
// with podman.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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
using standins::Endpoint;

constexpr const char* IMAGE_NAME = "localhost/ostrelle/bid-worker";
constexpr const char* IMAGE_TAG = "deploy-test";
const std::string IMAGE = fmt::format("{}:{}", IMAGE_NAME, IMAGE_TAG);
constexpr int IMAGE_UID = 10001;  // the image's ostrelle user

struct Ran {
    int status = -1;
    std::string output;  // standard output and standard error
};

// Runs a shell command line of the test's own making; podman reads the test's
// containers.conf through CONTAINERS_CONF, set once for the whole program.
Ran sh(const std::string& command) {
    Ran ran;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return ran;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) ran.output.append(buffer, n);
    const int status = ::pclose(pipe);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// The image's base from Debian's own packages (no registry is reachable), kept
// between runs under the names the recipe's FROM lines use.
void make_base_image(const fs::path& work) {
    if (sh("podman image exists debian:12 && podman image exists debian:12-slim").status == 0) return;
    const auto tar = work / "base.tar";
    const auto made = sh(fmt::format("mmdebstrap --variant=minbase bookworm '{}'", tar.string()));
    ASSERT_EQ(made.status, 0) << made.output;
    const auto imported = sh(fmt::format("podman import '{}' debian:12 && podman tag debian:12 debian:12-slim", tar.string()));
    ASSERT_EQ(imported.status, 0) << imported.output;
    fs::remove(tar);
}

class Containers : public ::testing::Test {
protected:
    struct Account {
        std::string user;
        standins::ProjectServerStandin server;
        fs::path volume;
        std::string container;
    };

    static void SetUpTestSuite() {
        work_ = new fs::path(fs::temp_directory_path() / fmt::format("ostrelle-deploy-{}", ::getpid()));
        fs::create_directories(*work_);
        std::ofstream(*work_ / "containers.conf")
            << "[containers]\ndefault_ulimits = []\n\n[engine]\nruntime = \"runc\"\n";
        ::setenv("CONTAINERS_CONF", (*work_ / "containers.conf").c_str(), 1);
        make_base_image(*work_);
        if (::testing::Test::HasFatalFailure()) return;
        const auto context = *work_ / "context";
        const auto installed = sh(fmt::format("cmake --install '{}' --prefix '{}/opt/ostrelle' --strip", BUILD_DIR,
                                              context.string()));
        ASSERT_EQ(installed.status, 0) << installed.output;
        const auto built = sh(fmt::format("podman build --pull=never --format docker -q -f '{}/deploy/Containerfile' "
                                          "--build-arg PROGRAMS=installed -t {} '{}'",
                                          SOURCE_DIR, IMAGE, context.string()));
        ASSERT_EQ(built.status, 0) << built.output;
        std::printf("image %s: %s", IMAGE.c_str(), sh(fmt::format("podman image inspect --format '{{{{.Size}}}} bytes' {}", IMAGE)).output.c_str());
    }

    static void TearDownTestSuite() {
        std::error_code ignored;
        fs::remove_all(*work_, ignored);
        delete work_;
    }

    void SetUp() override {
        ASSERT_FALSE(HasFatalFailure());
        site.start();
        for (auto [account, user] : {std::pair{&a, "alice"}, std::pair{&b, "bob"}}) {
            account->user = user;
            account->server.start();
            account->container = fmt::format("ostrelle-deploy-test-{}-{}", ::getpid(), user);
        }
        a.server.set_pending_bids(json::parse(
            R"([{"id": "a1", "freelancer_project_id": 201, "title": "Alice's", "bid_amount": 120, "description": "A"}])"));
        b.server.set_pending_bids(json::parse(
            R"([{"id": "b1", "freelancer_project_id": 301, "title": "Bob's", "bid_amount": 75, "description": "B"}])"));
    }

    void TearDown() override {
        sh("podman pod rm -f -t 0 bid-worker-alice-0; podman secret rm bid-worker-keys-alice; "
           "podman volume rm -f state-bid-worker-alice-0");
        for (Account* account : {&a, &b}) {
            sh(fmt::format("podman rm -f -t 0 {}", account->container));
            std::error_code ignored;
            fs::remove_all(account->volume, ignored);
        }
    }

    // A profile logged in for the account in the volume's directory, owned by the
    // image's user as `bid_worker_tool login` in the image leaves it.
    void log_in(const Account& account, const fs::path& volume) {
        const auto profile = volume / "browser_data";
        const auto login = sh(fmt::format("'{}' '{}' '{}' '{}'", MARKETPLACE_LOGIN_EXE, profile.string(),
                                          site.base_url(), account.user));
        ASSERT_EQ(login.status, 0) << login.output;
        ASSERT_EQ(sh(fmt::format("chown -R {0}:{0} '{1}'", IMAGE_UID, profile.string())).status, 0);
    }

    // The settings of the account's worker against the stand-ins, one NAME=value a line.
    std::string settings_of(const Account& account) const {
        return fmt::format("OSTRELLE_API={}\nPROJECTS_API_URL={}\nFREELANCER_BASE={}\nWS_URL=ws://127.0.0.1:9/unused\n"
                           "POLL_INTERVAL=1\nOSTRELLE_TEST_TIMINGS={}\n",
                           account.server.api_base(), account.server.base_url(), site.base_url(),
                           SHORT_CYCLE_QUICK_BROWSER_TIMINGS);
    }

    // The account's volume, root's as Kubernetes hands one over (the group is the
    // pod's fsGroup), with a profile logged in beforehand that the image's user owns,
    // as `bid_worker_tool login` in the image leaves it; then its container.
    void start(Account& account) {
        account.volume = *work_ / account.user;
        fs::create_directories(account.volume);
        ASSERT_EQ(::chown(account.volume.c_str(), 0, IMAGE_UID), 0);
        fs::permissions(account.volume, fs::perms::owner_all | fs::perms::group_all | fs::perms::set_gid);
        log_in(account, account.volume);
        if (HasFatalFailure()) return;

        // The settings reach the container from a file, as an operator's keys do.
        const auto settings = *work_ / (account.user + ".env");
        std::ofstream(settings) << "# " << account.user << "'s worker\n"
                                << settings_of(account) << "AGENT_API_KEY=key-of-" << account.user << "\nSENTRY_DSN=\n";
        const auto run = sh(fmt::format("podman run -d --name {} --network host --env-file '{}' -v '{}:/var/lib/ostrelle/worker' "
                                        "--shm-size=256m --stop-timeout=360 {}",
                                        account.container, settings.string(), account.volume.string(), IMAGE));
        ASSERT_EQ(run.status, 0) << run.output;
    }

    std::string logs(const Account& account) const { return sh(fmt::format("podman logs {}", account.container)).output; }

    // Alice's overlay made as an operator makes one, with the settings of the stand-ins
    // and the test's image, rendered, and turned into what podman plays.
    fs::path play_directory() {
        const auto tree = *work_ / "kubernetes";
        fs::remove_all(tree);
        fs::copy(fs::path(SOURCE_DIR) / "deploy/kubernetes", tree, fs::copy_options::recursive);
        const auto overlay = tree / "accounts/alice";
        fs::copy(tree / "accounts/example", overlay, fs::copy_options::recursive);
        EXPECT_EQ(sh(fmt::format("sed -i s/example/alice/g '{}/kustomization.yaml'", overlay.string())).status, 0);
        std::ofstream(overlay / "kustomization.yaml", std::ios::app)
            << "images:\n  - name: ostrelle/bid-worker\n    newName: " << IMAGE_NAME << "\n    newTag: " << IMAGE_TAG << "\n";
        std::ofstream(overlay / "settings.env") << settings_of(a) << "HEADLESS=true\n";
        std::ofstream(overlay / "keys.env") << "AGENT_API_KEY=key-of-alice\nSENTRY_DSN=\n";
        const auto play = *work_ / "play";
        const auto rendered = sh(fmt::format("kubectl kustomize '{0}' > '{1}.yaml' && /usr/bin/python3 '{2}/tests/deploy/pod_of_account.py' '{1}.yaml' '{1}'",
                                             overlay.string(), play.string(), SOURCE_DIR));
        EXPECT_EQ(rendered.status, 0) << rendered.output;
        return play;
    }

    bool wait_for_log(const Account& account, const std::string& text, std::chrono::seconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (logs(account).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(500ms);
        }
        return false;
    }

    static inline fs::path* work_ = nullptr;
    standins::MarketplaceStandin site;
    Account a;
    Account b;
};

TEST_F(Containers, EachAccountBidsFromItsOwnContainerAndAStopLetsTheBidUnderWayFinish) {
    start(a);
    start(b);
    for (const Account* account : {&a, &b})
        ASSERT_TRUE(wait_for_log(*account, "Worker started. Polling every 1s...", 180s)) << logs(*account);
    ASSERT_TRUE(wait_for_log(a, "FL#201 \u2014 bid placed and marked (sponsored)", 180s)) << logs(a);
    ASSERT_TRUE(wait_for_log(b, "FL#301 \u2014 bid placed and marked (sponsored)", 180s)) << logs(b);

    // Each bid went out once, in its own account's session, and was reported to its
    // own account's server.
    const auto bids = site.record().bids;
    ASSERT_EQ(bids.size(), 2u);
    for (const auto& bid : bids) EXPECT_EQ(bid.user, bid.project == "201" ? "alice" : "bob") << bid.project;
    for (auto [account, record] : {std::pair{&a, "a1"}, std::pair{&b, "b1"}}) {
        const auto reports = account->server.requests_to(Endpoint::bid_placed);
        ASSERT_EQ(reports.size(), 1u) << account->user;
        EXPECT_NE(reports[0].path.find(record), std::string::npos) << reports[0].path;
    }
    // The worker runs as the image's user, under an init, and its Firefox under it.
    const auto top = sh(fmt::format("podman top {} user comm", a.container)).output;
    EXPECT_NE(top.find("tini"), std::string::npos) << top;
    EXPECT_NE(top.find("bid_worker"), std::string::npos) << top;
    EXPECT_EQ(top.find("root"), std::string::npos) << top;
    EXPECT_EQ(sh(fmt::format("podman exec {} /opt/ostrelle/libexec/ostrelle/bid-worker-alive", a.container)).status, 0);

    // A bid whose page takes seconds to load is under way when the container is
    // stopped: it is placed and reported, then the worker ends in order.
    auto slow = standins::default_project("202");
    slow.variants = {"slow_load=6000"};
    site.set_project(slow);
    a.server.set_pending_bids(json::parse(
        R"([{"id": "a2", "freelancer_project_id": 202, "title": "Alice's slow", "bid_amount": 90, "description": "A"}])"));
    ASSERT_TRUE(wait_for_log(a, "Placing bid on FL#202", 120s)) << logs(a);
    const auto host_pids = sh(fmt::format("podman top {} hpid", a.container)).output;
    const auto stopped = sh(fmt::format("podman stop {}", a.container));
    ASSERT_EQ(stopped.status, 0) << stopped.output;
    // The signal came while the bid was under way, after its first line and before its
    // result, and the bid still finished before the orderly end.
    const auto log = logs(a);
    std::size_t at = 0;
    for (const char* line : {"Placing bid on FL#202", "Shutdown signal received",
                             "FL#202 \u2014 bid placed and marked (sponsored)", "Worker stopped."}) {
        at = log.find(line, at);
        if (at == std::string::npos) {
            ADD_FAILURE() << "missing in order: " << line << "\n" << log;
            break;
        }
    }
    EXPECT_EQ(sh(fmt::format("podman inspect --format '{{{{.State.ExitCode}}}}' {}", a.container)).output, "0\n");
    EXPECT_EQ(a.server.requests_to(Endpoint::bid_placed).size(), 2u);
    std::istringstream pids(host_pids);
    std::string pid;
    std::getline(pids, pid);  // the heading
    while (pids >> pid) EXPECT_FALSE(fs::exists("/proc/" + pid)) << "process " << pid << " outlived its container";

    // The other account goes on.
    EXPECT_EQ(sh(fmt::format("podman exec {} /opt/ostrelle/libexec/ostrelle/bid-worker-alive", b.container)).status, 0);
}

// The pod of one account as its overlay renders it: user 10001 on a read-only root
// file system with no capabilities and the RuntimeDefault seccomp profile, settings
// from its ConfigMap and keys from its Secret, its state on the claim's volume. podman
// plays no StatefulSet (the pod is taken from its template), Service or
// PodDisruptionBudget, runs no readiness probe (the test runs its command) and finds
// a Secret among its own secrets.
TEST_F(Containers, TheRenderedPodOfOneAccountPlaysAndBids) {
    const auto play = play_directory();
    ASSERT_FALSE(HasFailure());
    const auto volume = sh("podman volume create state-bid-worker-alice-0 >/dev/null && "
                           "podman volume inspect --format '{{.Mountpoint}}' state-bid-worker-alice-0");
    ASSERT_EQ(volume.status, 0) << volume.output;
    const fs::path mountpoint = volume.output.substr(0, volume.output.find('\n'));
    ASSERT_EQ(::chown(mountpoint.c_str(), 0, IMAGE_UID), 0);
    fs::permissions(mountpoint, fs::perms::owner_all | fs::perms::group_all | fs::perms::set_gid);
    log_in(a, mountpoint);
    ASSERT_FALSE(HasFatalFailure());
    const auto secret = sh(fmt::format("/usr/bin/python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))[\"data\"]))' "
                                       "'{}/secrets/bid-worker-keys-alice.json' | podman secret create bid-worker-keys-alice -",
                                       play.string()));
    ASSERT_EQ(secret.status, 0) << secret.output;
    const auto played = sh(fmt::format("podman kube play '{}/pod.yaml'", play.string()));
    ASSERT_EQ(played.status, 0) << played.output;

    Account pod;
    pod.container = "bid-worker-alice-0-bid-worker";
    ASSERT_TRUE(wait_for_log(pod, "FL#201 \u2014 bid placed and marked (sponsored)", 180s)) << logs(pod);
    ASSERT_EQ(a.server.requests_to(Endpoint::bid_placed).size(), 1u);
    EXPECT_EQ(a.server.requests_to(Endpoint::heartbeat).at(0).header("X-Agent-Key"), "key-of-alice");
    const auto ready = sh(fmt::format("podman exec {} /opt/ostrelle/bin/bid_worker_tool status", pod.container));
    EXPECT_EQ(ready.status, 0) << ready.output;
    EXPECT_NE(ready.output.find(R"({"state": "polling"})"), std::string::npos) << ready.output;
    EXPECT_EQ(sh(fmt::format("podman exec {} /opt/ostrelle/libexec/ostrelle/bid-worker-alive", pod.container)).status, 0);
    EXPECT_NE(sh(fmt::format("podman exec {} touch /opt/x", pod.container)).status, 0);

    const auto stopped = sh("podman pod stop bid-worker-alice-0");
    ASSERT_EQ(stopped.status, 0) << stopped.output;
    EXPECT_NE(logs(pod).find("Worker stopped."), std::string::npos) << logs(pod);
    EXPECT_EQ(sh(fmt::format("podman inspect --format '{{{{.State.ExitCode}}}}' {}", pod.container)).output, "0\n");
}

}  // namespace
}  // namespace ostrelle::e2e
