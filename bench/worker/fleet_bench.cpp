// Accounts per machine: runs fleets of bid_worker processes (1, 5, 10 and 20 unless
// other sizes are given), each account with its own queue, state directory, logged-in
// profile and Firefox, against the stand-ins; lets them wait in the poll cycle, then
// gives each a bid and a message. Prints per fleet the memory and CPU per account
// while waiting and while bidding and each bid's time from the queue fetch to the
// report, then idle again after the work; then how the figures grow and how many
// accounts a 2-core, 24 GiB machine carries. A fleet whose bids or messages did not
// arrive exactly once prints FAILED and the exit status is 1.
//
// The CPU limit counts the idle CPU after the work and, on top, each account's bids and
// messages at the rate given (--work-per-hour, 6 bids and 6 messages an hour by default).
//
//   fleet_bench [--idle SECONDS] [--settle SECONDS] [--poll SECONDS] [--work-per-hour N] [ACCOUNTS...]
#include <algorithm>
#include <charconv>
#include <optional>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/figures.hpp"
#include "bench/worker/fleet_run.hpp"

namespace {

using ostrelle::bench::FleetFigures;
using ostrelle::bench::FleetOptions;
using ostrelle::bench::percentile;

constexpr double MACHINE_MIB = 24 * 1024;
constexpr double MACHINE_CORES = 2;
constexpr const char* USAGE =
    "usage: fleet_bench [--idle SECONDS] [--settle SECONDS] [--poll SECONDS] [--work-per-hour N] [ACCOUNTS...]\n";

// A whole number of at least minimum, the whole word; nullopt otherwise.
std::optional<int> whole_number(const std::string& word, int minimum) {
    int value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc() || end != word.data() + word.size() || value < minimum) return std::nullopt;
    return value;
}

void print_fleet(const FleetFigures& f) {
    if (!f.failure.empty()) {
        fmt::print("fleet of {}: FAILED\n{}\n", f.accounts, f.failure);
        return;
    }
    fmt::print("fleet of {}: every bid and message arrived exactly once; all workers started in {:.0f} s\n", f.accounts,
               f.start_seconds);
    fmt::print("  waiting, per account: worker PSS {:.1f} MiB, Firefox PSS {:.1f} MiB ({:.1f} processes), together "
               "{:.1f} MiB\n",
               f.waiting.worker_pss_mib, f.waiting.firefox_pss_mib, f.waiting.firefox_processes,
               f.waiting.together_mib());
    fmt::print("  machine memory in use: {:.0f} MiB waiting, {:.0f} MiB before the fleet\n", f.machine_in_use_mib,
               f.machine_before_mib);
    fmt::print("  CPU per account (worker and Firefox): {:.2f} % of a core waiting; {:.1f} % over the {:.0f} s of "
               "bidding ({:.1f} CPU s), of which {:.1f} CPU s for its bid and message beyond the idle rate\n",
               f.waiting.cpu_percent, f.bidding_cpu_percent, f.bidding_window_seconds, f.bidding_cpu_seconds,
               f.work_cpu_seconds);
    fmt::print("  machine busy (both cores, all work): {:.1f} % waiting, {:.1f} % bidding\n",
               f.waiting.machine_busy_percent, f.machine_bidding_busy_percent);
    fmt::print("  peak PSS per account while bidding: {:.1f} MiB\n", f.peak_pss_mib);
    fmt::print("  idle again after the work, per account: worker PSS {:.1f} MiB, Firefox PSS {:.1f} MiB, together "
               "{:.1f} MiB; CPU {:.2f} % of a core\n",
               f.rested.worker_pss_mib, f.rested.firefox_pss_mib, f.rested.together_mib(), f.rested.cpu_percent);
    fmt::print("  queue fetch to report: bid median {:.1f} s, max {:.1f} s; message median {:.1f} s, max {:.1f} s\n",
               percentile(f.bid_seconds, 50), percentile(f.bid_seconds, 100), percentile(f.message_seconds, 50),
               percentile(f.message_seconds, 100));
}

void print_growth(const std::vector<FleetFigures>& fleets) {
    fmt::print("\n{:>8} {:>10} {:>10} {:>10} {:>10} {:>10} {:>10} {:>10} {:>10} {:>9}\n", "accounts", "worker",
               "Firefox", "together", "peak", "idle CPU", "after work", "bid CPU", "bid s", "bid s");
    fmt::print("{:>8} {:>10} {:>10} {:>10} {:>10} {:>10} {:>10} {:>10} {:>10} {:>9}\n", "", "PSS MiB", "PSS MiB", "MiB",
               "MiB", "% core", "% core", "CPU s", "median", "max");
    for (const auto& f : fleets) {
        if (!f.failure.empty()) {
            fmt::print("{:>8} FAILED\n", f.accounts);
            continue;
        }
        fmt::print("{:>8} {:>10.1f} {:>10.1f} {:>10.1f} {:>10.1f} {:>10.2f} {:>10.2f} {:>10.1f} {:>10.1f} {:>9.1f}\n",
                   f.accounts, f.waiting.worker_pss_mib, f.waiting.firefox_pss_mib, f.waiting.together_mib(),
                   f.peak_pss_mib, f.waiting.cpu_percent, f.rested.cpu_percent, f.work_cpu_seconds,
                   percentile(f.bid_seconds, 50), percentile(f.bid_seconds, 100));
    }
}

// From the fleets' totals: memory grows by a slope per account (least squares over the
// fleets); CPU by the largest fleet's idle figure per account after the work, the state
// a worker spends its hours in, plus its bids and messages at work_per_hour of each.
void print_accounts_per_machine(const std::vector<FleetFigures>& fleets, int work_per_hour) {
    std::vector<const FleetFigures*> good;
    for (const auto& f : fleets)
        if (f.failure.empty()) good.push_back(&f);
    if (good.empty()) return;
    const auto& largest = **std::max_element(good.begin(), good.end(),
                                             [](const auto* a, const auto* b) { return a->accounts < b->accounts; });
    double slope_mib = largest.peak_pss_mib;
    double base_mib = 0;
    if (good.size() >= 2) {
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (const auto* f : good) {
            const double x = f->accounts;
            const double y = f->peak_pss_mib * x;
            sx += x;
            sy += y;
            sxx += x * x;
            sxy += x * y;
        }
        const double n = static_cast<double>(good.size());
        slope_mib = (n * sxy - sx * sy) / (n * sxx - sx * sx);
        base_mib = (sy - slope_mib * sx) / n;
    }
    const double by_memory = (MACHINE_MIB - base_mib) / slope_mib;
    const double work_percent = 100.0 * work_per_hour * largest.work_cpu_seconds / 3600.0;
    const double by_cpu = MACHINE_CORES * 100.0 / (largest.rested.cpu_percent + work_percent);
    fmt::print("\naccounts per 2-core, 24 GiB machine, from the fleets measured:\n");
    fmt::print("  memory: {:.1f} MiB more per account at the bidding peak (fit over the fleets, {:.0f} MiB fixed); "
               "{:.1f} MiB per account waiting in the fleet of {}: {:.0f} accounts\n",
               slope_mib, base_mib, largest.waiting.together_mib(), largest.accounts, by_memory);
    fmt::print("  CPU: {:.2f} % of a core per account idle after the work in the fleet of {} ({:.2f} % soon after "
               "the start), and {:.2f} % for {} bids and {} messages an hour at {:.1f} CPU s a pair: {:.0f} accounts\n",
               largest.rested.cpu_percent, largest.accounts, largest.waiting.cpu_percent, work_percent, work_per_hour,
               work_per_hour, largest.work_cpu_seconds, by_cpu);
    fmt::print("  limit: {:.0f} accounts, set by {}\n", std::min(by_memory, by_cpu), by_memory < by_cpu ? "memory" : "CPU");
}

}  // namespace

int main(int argc, char** argv) {
    FleetOptions options;
    int work_per_hour = 6;
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const bool option = word == "--idle" || word == "--settle" || word == "--poll" || word == "--work-per-hour";
        const auto number = option ? (i + 1 < argc ? whole_number(argv[++i], word == "--idle" ? 1 : 0) : std::nullopt)
                                   : whole_number(word, 1);
        if (!number) {
            std::fprintf(stderr, "fleet_bench: '%s' wants a whole number%s\n%s", word.c_str(),
                         word == "--idle" || !option ? " above 0" : "", USAGE);
            return 2;
        }
        if (word == "--idle") options.idle_window = std::chrono::seconds(*number);
        else if (word == "--settle") options.settle = std::chrono::seconds(*number);
        else if (word == "--poll") options.poll_interval_seconds = *number;
        else if (word == "--work-per-hour") work_per_hour = *number;
        else sizes.push_back(*number);
    }
    if (sizes.empty()) sizes = {1, 5, 10, 20};
    fmt::print("workers: POLL_INTERVAL={} s, production timings otherwise; idle windows of {} s after {} s to settle\n",
               options.poll_interval_seconds, options.idle_window.count(), options.settle.count());
    std::vector<FleetFigures> fleets;
    for (const int accounts : sizes) {
        options.accounts = accounts;
        fleets.push_back(ostrelle::bench::run_fleet(options));
        print_fleet(fleets.back());
        std::fflush(stdout);
    }
    print_growth(fleets);
    print_accounts_per_machine(fleets, work_per_hour);
    const bool failed = std::any_of(fleets.begin(), fleets.end(), [](const auto& f) { return !f.failure.empty(); });
    return failed ? 1 : 0;
}
