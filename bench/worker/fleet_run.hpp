#pragma once
// One fleet of accounts on this machine, from logging in to stopping: the figures taken
// while the workers wait in the poll cycle and while each places a bid and sends a
// message.
#include <chrono>
#include <string>
#include <vector>

namespace ostrelle::bench {

struct FleetOptions {
    int accounts = 1;
    // Workers starting at once; more than two Firefox launches share two cores slowly.
    int starting_at_once = 2;
    // From the last worker's start to the first idle window, and from the last report
    // to the idle window after the work.
    std::chrono::seconds settle{15};
    std::chrono::seconds idle_window{30};
    // POLL_INTERVAL of the workers.
    int poll_interval_seconds = 10;
    // How often the fleet's PSS is read while it bids, for the peak.
    std::chrono::milliseconds peak_sampling{500};
};

// One idle window of the fleet: per account, the PSS of the worker and of all processes
// of its Firefox in MiB, how many those are, and percent of one core for the two
// together; and the whole machine (both cores, other work included), percent of its
// capacity.
struct IdleFigures {
    double worker_pss_mib = 0;
    double firefox_pss_mib = 0;
    double firefox_processes = 0;
    double cpu_percent = 0;
    double machine_busy_percent = 0;
    double together_mib() const { return worker_pss_mib + firefox_pss_mib; }
};

struct FleetFigures {
    int accounts = 0;
    double start_seconds = 0;  // from the first worker's start to the last one's "Worker started."
    // While the workers wait soon after their start.
    IdleFigures waiting;
    // Idle again after the bids and messages, the state a worker spends its hours in:
    // logged in, on the last project page, its Firefox's delayed start-up work done
    // (the first window still holds some of that, such as writing the start-up cache
    // of a new profile).
    IdleFigures rested;
    // The highest sum of worker and Firefox PSS over the fleet while bidding, per account.
    double peak_pss_mib = 0;
    // The machine's memory in use while the workers wait, and before the fleet started.
    double machine_in_use_mib = 0;
    double machine_before_mib = 0;
    // Per account, percent of one core: worker and its Firefox together.
    double bidding_cpu_percent = 0;
    double bidding_cpu_seconds = 0;  // per account over the bidding window
    // Per account: the bidding window's CPU less what the account would have spent idle
    // in that time (the first idle window's rate): what one bid and one message cost.
    double work_cpu_seconds = 0;
    // The whole machine (both cores, other work included), percent of its capacity.
    double machine_bidding_busy_percent = 0;
    double bidding_window_seconds = 0;
    // From the queue fetch that carried the work to its report, one per account.
    std::vector<double> bid_seconds;
    std::vector<double> message_seconds;
    // Empty when every bid and message arrived exactly once and every worker stopped
    // cleanly; otherwise what went wrong, and the figures are not to be used.
    std::string failure;
};

FleetFigures run_fleet(const FleetOptions& options);

}  // namespace ostrelle::bench
