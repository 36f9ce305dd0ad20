// Soak: the bid_worker process runs 1000 poll cycles (or the number given) with short
// timings against the stand-ins, with bids, messages, a failing fetch and empty queues
// mixed, and prints the worker's resident memory, open file descriptors and threads
// and the processes below its Firefox at the start and at the end.
//
//   soak_bench [cycles]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "bench/figures.hpp"
#include "standins/agent_endpoint/agent_endpoint.hpp"
#include "standins/marketplace/marketplace_standin.hpp"
#include "standins/project_server/project_server_standin.hpp"
#include "standins/sentry_sink/sentry_sink.hpp"
#include "tests/browser/process_probe.hpp"
#include "tests/e2e/worker_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using ostrelle::standins::Endpoint;

struct Figures {
    long rss_kib = 0;
    long open_fds = 0;
    long threads = 0;
    long firefox_children = 0;  // all processes below Firefox's main one
};

long count_entries(const fs::path& folder) {
    long n = 0;
    std::error_code ignored;
    for (auto it = fs::directory_iterator(folder, ignored); it != fs::directory_iterator(); it.increment(ignored)) ++n;
    return n;
}

// The parent of a running process; 0 once it has ended.
pid_t parent_of(pid_t pid) {
    ostrelle::browser::testing::ProcessState state;
    return ostrelle::browser::testing::read_process_state(pid, state) && state.state != 'Z' ? state.parent : 0;
}

// Every process below parent: Firefox's content processes hang below its fork server.
long descendants_of(pid_t parent) {
    std::vector<std::pair<pid_t, pid_t>> parents;  // (process, its parent)
    for (const pid_t pid : ostrelle::browser::testing::all_pids()) parents.emplace_back(pid, parent_of(pid));
    std::vector<pid_t> below{parent};
    for (std::size_t next = 0; next < below.size(); ++next) {
        for (const auto& [pid, its_parent] : parents)
            if (its_parent == below[next]) below.push_back(pid);
    }
    return static_cast<long>(below.size() - 1);
}

Figures sample(const ostrelle::e2e::WorkerProcess& worker) {
    const auto pid = std::to_string(worker.pid());
    Figures figures;
    figures.rss_kib = ostrelle::bench::proc_status_number("VmRSS", pid);
    figures.threads = ostrelle::bench::proc_status_number("Threads", pid);
    figures.open_fds = count_entries("/proc/" + pid + "/fd");
    // Firefox's main process is the worker's child; its helpers are below that one.
    for (const pid_t firefox : ostrelle::browser::testing::running_on_profile(worker.directory() / "browser_data")) {
        if (parent_of(firefox) == worker.pid()) figures.firefox_children = descendants_of(firefox);
    }
    return figures;
}

json::value one_record(const char* id_prefix, int cycle, const char* text_field) {
    return json::array{json::object{{"id", fmt::format("{}{}", id_prefix, cycle)},
                                    {"freelancer_project_id", 800 + cycle / 100},
                                    {"title", "Soak"},
                                    {"bid_amount", 80},
                                    {text_field, "Soak test"}}};
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t cycles = argc > 1 ? std::stoul(argv[1]) : 1000;
    ostrelle::standins::ProjectServerStandin server;
    ostrelle::standins::AgentEndpoint endpoint;
    ostrelle::standins::SentrySink sink;
    ostrelle::standins::MarketplaceOptions options;
    options.require_login = false;
    ostrelle::standins::MarketplaceStandin site(options);
    server.start();
    endpoint.start();
    sink.start();
    site.start();

    ostrelle::e2e::WorkerProcess worker;
    worker.start({
        {"OSTRELLE_API", server.api_base()},
        {"PROJECTS_API_URL", server.base_url()},
        {"FREELANCER_BASE", site.base_url()},
        {"HEADLESS", "true"},
        {"WS_URL", endpoint.url()},
        {"AGENT_API_KEY", "soak"},
        {"SENTRY_DSN", sink.dsn()},
        {"POLL_INTERVAL", "1"},
        {"OSTRELLE_TEST_TIMINGS",
         R"({"record_pause_ms": 50, "poll_tick_ms": 10, "heartbeat_interval_ms": 1000})"},
    });
    if (!worker.wait_for_output("Worker started. Polling every", 180s)) {
        fmt::print(stderr, "the worker did not start:\n{}{}", worker.output(), worker.errors());
        return 1;
    }
    const auto started = std::chrono::steady_clock::now();
    std::optional<Figures> first;
    std::size_t seen = 0;
    while (seen < cycles) {
        const std::size_t cycle = server.requests_to(Endpoint::pending_bids).size();
        if (worker.wait_for_exit(0ms)) {
            fmt::print(stderr, "the worker ended early:\n{}{}", worker.output(), worker.errors());
            return 1;
        }
        if (cycle == seen) {
            std::this_thread::sleep_for(2ms);
            continue;
        }
        // Several cycles can pass between two looks; each one's queue set-up is done.
        while (seen < cycle) {
            ++seen;
            if (seen == 1) first = sample(worker);
            // Per hundred cycles: one bid, one failing fetch, one message; empty queues else.
            if (seen % 100 == 10) server.set_pending_bids(one_record("bid-", static_cast<int>(seen), "description"));
            if (seen % 100 == 30) server.set_fault_once(Endpoint::pending_bids, ostrelle::standins::faults::status(500));
            if (seen % 100 == 60) server.set_pending_messages(one_record("msg-", static_cast<int>(seen), "message"));
        }
    }
    const auto last = sample(worker);
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    worker.send_signal(SIGTERM);
    const auto status = worker.wait_for_exit(60s);

    fmt::print("{} poll cycles in {} s: {} bids placed, {} messages sent, {} envelopes to Sentry; exit status {}\n",
               seen, took.count(), server.requests_to(Endpoint::bid_placed).size(),
               server.requests_to(Endpoint::message_sent).size(), sink.envelope_posts(), status.value_or(-1));
    fmt::print("{:<28}{:>10}{:>10}\n", "", "start", "end");
    fmt::print("{:<28}{:>10}{:>10}\n", "worker RSS (KiB)", first->rss_kib, last.rss_kib);
    fmt::print("{:<28}{:>10}{:>10}\n", "worker open descriptors", first->open_fds, last.open_fds);
    fmt::print("{:<28}{:>10}{:>10}\n", "worker threads", first->threads, last.threads);
    fmt::print("{:<28}{:>10}{:>10}\n", "Firefox processes below it", first->firefox_children, last.firefox_children);
    return 0;
}
