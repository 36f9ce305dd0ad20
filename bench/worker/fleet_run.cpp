// One fleet run: log in, start staggered, idle, bid, check, stop.
#include "bench/worker/fleet_run.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "bench/worker/fleet_account.hpp"
#include "bench/worker/process_tree.hpp"
#include "standins/agent_endpoint/agent_endpoint.hpp"
#include "standins/marketplace/marketplace_standin.hpp"

namespace ostrelle::bench {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Accounts = std::vector<std::unique_ptr<FleetAccount>>;

constexpr double KIB_PER_MIB = 1024.0;
constexpr auto START_LIMIT = 180s;  // for one worker, from its start to "Worker started."

double seconds_since(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Every account's profile logged in, at_once of them at a time; "" or what failed.
std::string log_in_all(const Accounts& accounts, int at_once) {
    // Hands each thread its own index. With 5 accounts and 2 threads, 0 to 4 are logged in, and 5
    // and 6 end the threads.
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::string failures;
    std::vector<std::jthread> loggers;
    for (int i = 0; i < at_once; ++i) {
        loggers.emplace_back([&] {
            for (std::size_t mine = next++; mine < accounts.size(); mine = next++) {
                // Runs outside the lock so that log-ins overlap; the mutex guards only the shared
                // text.
                const auto failure = accounts[mine]->log_in();
                std::lock_guard lock(mutex);
                if (!failure.empty()) failures += failure + "\n";
            }
        });
    }
    // Destroying the jthreads joins them. Without this, failures would be read for the return
    // while threads may still append to it.
    loggers.clear();
    return failures;
}

// Starts the workers so that at most at_once are starting at a time; "" or what failed.
std::string start_all(const Accounts& accounts, int at_once, const std::map<std::string, std::string>& environment) {
    std::vector<std::pair<FleetAccount*, Clock::time_point>> starting;
    std::size_t next = 0;
    while (next < accounts.size() || !starting.empty()) {
        // Each pass checks the workers still starting, drops those that have started, then fills
        // the free slots. A worker dropped from the list is no longer watched here; run_fleet
        // looks for ended workers again after the idle window.
        for (auto& [account, since] : starting) {
            if (const auto ended = account->ended(); !ended.empty()) return ended;
            if (Clock::now() - since > START_LIMIT)
                return fmt::format("the worker of {} did not start within {} s; its output:\n{}{}", account->user(),
                                   START_LIMIT.count(), account->worker().output(), account->worker().errors());
        }
        // Must come before the refill, so that a slot freed in this pass is used in this pass.
        std::erase_if(starting, [](const auto& entry) { return entry.first->started(); });
        while (static_cast<int>(starting.size()) < at_once && next < accounts.size()) {
            accounts[next]->start(environment);
            starting.emplace_back(accounts[next].get(), Clock::now());
            ++next;
        }
        // Also runs after the pass that empties the list, so the measured start time includes at
        // least one such pause.
        std::this_thread::sleep_for(100ms);
    }
    return {};
}

// CPU ticks of every worker and its Firefox, added up.
long long fleet_ticks(const Accounts& accounts) {
    // One snapshot serves all accounts. Processes born after it are missed until the next call.
    const ProcessTree tree;
    long long ticks = 0;
    for (const auto& account : accounts)
        for (const pid_t pid : tree.family_of(account->pid())) ticks += cpu_ticks(pid);
    return ticks;
}

// Fleet totals; the callers divide them by the number of accounts.
struct Footprint {
    long worker_kib = 0;
    long firefox_kib = 0;
    long firefox_processes = 0;
};

// Summed over the fleet.
Footprint fleet_footprint(const Accounts& accounts) {
    const ProcessTree tree;
    Footprint sum;
    for (const auto& account : accounts) {
        const auto family = tree.family_of(account->pid());
        sum.worker_kib += pss_kib(account->pid());
        // family_of puts the worker itself first, so Firefox's processes begin at index 1. A
        // family of four gives three Firefox processes.
        for (std::size_t i = 1; i < family.size(); ++i) sum.firefox_kib += pss_kib(family[i]);
        sum.firefox_processes += static_cast<long>(family.size() - 1);
    }
    return sum;
}

// A window of CPU use: the fleet's ticks and the machine's.
class CpuWindow {
public:
    // The clock is read before the ticks because members are initialized in the order of their
    // declaration, so the window's length includes the opening scan of /proc.
    explicit CpuWindow(const Accounts& accounts)
        : accounts_(accounts), from_(Clock::now()), fleet_(fleet_ticks(accounts)), machine_(machine_ticks()) {}

    double seconds() const { return seconds_since(from_); }
    // CPU seconds per account since the window opened.
    double per_account_seconds() const {
        // Takes a new reading at each call and leaves the window open. At 100 ticks per second,
        // 1200 ticks over 4 accounts are 3 s each, which is 10 percent of a core in a 30 s window.
        return ticks_to_seconds(fleet_ticks(accounts_) - fleet_) / static_cast<double>(accounts_.size());
    }
    // Percent of one core per account.
    double per_account_percent() const { return 100.0 * per_account_seconds() / seconds(); }
    // Percent of all cores, whatever used them.
    double machine_percent() const {
        // Both differences are in ticks, so no conversion is needed: 600 busy of 2000 in all gives
        // 30 percent.
        const auto now = machine_ticks();
        return 100.0 * static_cast<double>(now.busy - machine_.busy) / static_cast<double>(now.total - machine_.total);
    }

private:
    // Held by reference, so the accounts must outlive the window.
    const Accounts& accounts_;
    Clock::time_point from_;
    long long fleet_;
    MachineTicks machine_;
};

// "" when each account placed its one bid and sent its one message exactly once, as
// the marketplace and the project server both saw it; otherwise what differs.
std::string exactly_once(const Accounts& accounts, const standins::SiteRecord& record) {
    std::string failures;
    for (const auto& account : accounts) {
        const auto bids = std::count_if(record.bids.begin(), record.bids.end(),
                                        [&](const auto& bid) { return bid.user == account->user(); });
        // A subset of the bids counted above. Requiring 1 in both counts means that the only bid
        // is the right one, while 2 and 1 reveal a duplicate or a stray bid.
        const auto right_bids = std::count_if(record.bids.begin(), record.bids.end(), [&](const auto& bid) {
            return bid.user == account->user() && bid.project == account->bid_project() && bid.sponsored;
        });
        const auto messages = std::count_if(record.messages.begin(), record.messages.end(),
                                            [&](const auto& message) { return message.user == account->user(); });
        const auto right_messages = std::count_if(record.messages.begin(), record.messages.end(), [&](const auto& message) {
            return message.user == account->user() && message.project == account->message_project();
        });
        if (bids != 1 || right_bids != 1 || messages != 1 || right_messages != 1 || account->bid_reports() != 1 ||
            account->message_reports() != 1) {
            failures += fmt::format(
                "{}: the marketplace got {} bids ({} sponsored on FL#{}) and {} messages ({} on FL#{}); the "
                "project server got {} bid reports and {} message reports; one of each was due\n",
                account->user(), bids, right_bids, account->bid_project(), messages, right_messages,
                account->message_project(), account->bid_reports(), account->message_reports());
        }
    }
    return failures;
}

// Joins the texts of all ended workers, where start_all stops at the first.
std::string ended_workers(const Accounts& accounts) {
    std::string failures;
    for (const auto& account : accounts) failures += account->ended();
    return failures;
}

// Waits for the fleet to settle, then measures an idle window of the options' length.
IdleFigures measure_idle(const Accounts& accounts, const FleetOptions& options) {
    std::this_thread::sleep_for(options.settle);
    // Opened only after the settling pause, to keep that time's CPU use out of the window.
    const CpuWindow window(accounts);
    std::this_thread::sleep_for(options.idle_window);
    IdleFigures figures;
    // Both percentages are read before the footprint, since scanning every process's PSS takes CPU
    // time that would count as machine load.
    figures.cpu_percent = window.per_account_percent();
    figures.machine_busy_percent = window.machine_percent();
    const auto footprint = fleet_footprint(accounts);
    const auto n = static_cast<double>(accounts.size());
    figures.worker_pss_mib = static_cast<double>(footprint.worker_kib) / KIB_PER_MIB / n;
    figures.firefox_pss_mib = static_cast<double>(footprint.firefox_kib) / KIB_PER_MIB / n;
    figures.firefox_processes = static_cast<double>(footprint.firefox_processes) / n;
    return figures;
}

}  // namespace

// An early return hands back the figures taken so far, with the others still at their defaults.
FleetFigures run_fleet(const FleetOptions& options) {
    FleetFigures figures;
    figures.accounts = options.accounts;
    figures.machine_before_mib = static_cast<double>(machine_memory_in_use_kib()) / KIB_PER_MIB;
    standins::MarketplaceStandin site;
    standins::AgentEndpoint endpoint;
    site.start();
    endpoint.start();
    Accounts accounts;
    for (int i = 0; i < options.accounts; ++i) accounts.push_back(std::make_unique<FleetAccount>(i, site.base_url()));

    figures.failure = log_in_all(accounts, options.starting_at_once);
    if (!figures.failure.empty()) return figures;
    // Taken after the log-ins, which are not part of the start time.
    const auto start = Clock::now();
    figures.failure = start_all(accounts, options.starting_at_once,
                                {{"HEADLESS", "true"},
                                 {"WS_URL", endpoint.url()},
                                 {"AGENT_API_KEY", "fleet"},
                                 {"SENTRY_DSN", ""},
                                 {"POLL_INTERVAL", std::to_string(options.poll_interval_seconds)}});
    if (!figures.failure.empty()) return figures;
    figures.start_seconds = seconds_since(start);

    figures.waiting = measure_idle(accounts, options);
    figures.machine_in_use_mib = static_cast<double>(machine_memory_in_use_kib()) / KIB_PER_MIB;
    // An ended worker would pull the averages down, so the run stops here instead of going on with
    // a smaller fleet.
    figures.failure = ended_workers(accounts);
    if (!figures.failure.empty()) return figures;

    // Opened before the work is queued, so that all of its CPU time falls inside.
    const CpuWindow bidding(accounts);
    for (const auto& account : accounts) account->queue_work();
    // Each account's bid and message take a page load or two and two record pauses;
    // on two cores the fleet's pages load in turn.
    const auto deadline = Clock::now() + std::max<std::chrono::seconds>(180s, options.accounts * 20s);
    // The highest sum seen at one moment, not a sum of separate peaks. A spike between two samples
    // is missed.
    long peak_kib = 0;
    while (!std::all_of(accounts.begin(), accounts.end(), [](const auto& account) { return account->work_reported(); })) {
        const auto footprint = fleet_footprint(accounts);
        peak_kib = std::max(peak_kib, footprint.worker_kib + footprint.firefox_kib);
        figures.failure = ended_workers(accounts);
        if (!figures.failure.empty()) return figures;
        // Running out of time is no failure in itself: the run goes on, and exactly_once names
        // each account whose bid, message or report is missing.
        if (Clock::now() > deadline) break;
        std::this_thread::sleep_for(options.peak_sampling);
    }
    figures.bidding_window_seconds = bidding.seconds();
    figures.bidding_cpu_seconds = bidding.per_account_seconds();
    // With 2 percent idle use over 60 s, 1.2 s are idle cost, so 7.2 s measured leave 6.0 s for
    // the work. The floor of 0 covers a first idle window that was busier than the bidding.
    figures.work_cpu_seconds = std::max(
        0.0, figures.bidding_cpu_seconds - figures.waiting.cpu_percent / 100.0 * figures.bidding_window_seconds);
    figures.bidding_cpu_percent = bidding.per_account_percent();
    figures.machine_bidding_busy_percent = bidding.machine_percent();
    figures.peak_pss_mib = static_cast<double>(peak_kib) / KIB_PER_MIB / options.accounts;
    for (const auto& account : accounts) {
        // An account without a time adds no entry, so these lists can be shorter than the fleet. A
        // count of 1500 becomes 1.5 s.
        if (const auto took = account->bid_time()) figures.bid_seconds.push_back(took->count() / 1000.0);
        if (const auto took = account->message_time()) figures.message_seconds.push_back(took->count() / 1000.0);
    }

    // A bid sent twice would show within the next poll cycle.
    std::this_thread::sleep_for(std::chrono::seconds(options.poll_interval_seconds + 2));
    figures.failure = exactly_once(accounts, site.record());
    // The second idle window is measured only after a passed check, but the workers are stopped
    // either way.
    if (figures.failure.empty()) {
        figures.rested = measure_idle(accounts, options);
        figures.failure = ended_workers(accounts);
    }
    // All workers are asked before any is waited for, so that their shutdowns overlap.
    for (const auto& account : accounts) account->request_stop();
    for (const auto& account : accounts) {
        const auto status = account->wait_for_exit(60s);
        // An empty status also differs from 0, so a worker that has not exited in time is reported
        // too.
        if (status != 0)
            figures.failure += fmt::format("the worker of {} did not stop cleanly (status {})\n", account->user(),
                                           status ? std::to_string(*status) : "none within 60 s");
    }
    return figures;
}

}  // namespace ostrelle::bench
