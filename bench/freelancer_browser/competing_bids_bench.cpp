// Reading the competing bids of a project page with N bid cards (10 to 5000): the time
// from finding the cards to the list of records (the scrape's fixed pauses are not
// part of it), median of several runs, and the browser round trips it took.
// Usage: competing_bids_bench [runs]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "bench/discard_log_output.hpp"
#include "bench/figures.hpp"
#include "bid_worker/freelancer_browser/freelancer_browser.hpp"
#include "runtime/run_until_done.hpp"
#include "standins/marketplace/marketplace_standin.hpp"

namespace ostrelle::bid_worker {

// The card path's two steps, reached as the tests reach them.
struct FreelancerBrowserProbe {
    // Covers both steps in one task, so the caller's clock includes finding the cards and
    // extracting them. Only the number of records comes back, which main prints beside the number
    // of cards so that a difference shows.
    static task<std::size_t> read_cards(FreelancerBrowser& browser) {
        auto cards = co_await browser._find_bid_cards();
        auto bids = co_await browser.extract_cards_together(cards);
        co_return bids.size();
    }
};

}  // namespace ostrelle::bid_worker

namespace {

using namespace ostrelle;
using Clock = std::chrono::steady_clock;

// Each field follows from the index, so runs see the same page. Index 12 gives bidder_12,
// $4,012.50 USD, in 13 days, rating 4.2 and (12 reviews).
std::vector<standins::ShownBid> generated_bids(int count) {
    std::vector<standins::ShownBid> bids;
    for (int i = 0; i < count; ++i) {
        bids.push_back({fmt::format("bidder_{}", i), fmt::format("${},{:03}.50 USD", 1 + i % 9, i % 1000),
                        fmt::format("in {} days", 1 + i % 30),
                        fmt::format("Proposal {}: I have done this kind of work many times and can start at once; "
                                    "milestones, tests and a hand-over call are included.",
                                    i),
                        fmt::format("{}.{}", 4 + i % 2, i % 10), fmt::format("({} reviews)", i % 500)});
    }
    return bids;
}

// The URL is taken by value so that the coroutine owns it across its suspensions. Loading the page
// and opening the tab happen here, outside the timed part.
task<void> open_bids_tab(bid_worker::FreelancerBrowser& browser, std::string url) {
    co_await browser.page().go_to(url, std::chrono::seconds(60));
    co_await browser.page().evaluate(R"(document.querySelector('[data-tab="bids"]').click())");
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0 and is raised to 1, as is a negative count, so there is
    // at least one sample per size.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    bench::discard_log_output();
    standins::MarketplaceStandin site(standins::MarketplaceOptions{.credentials = std::nullopt, .require_login = false});
    site.start();
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/bids-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::filesystem::path root = pattern;
    const bid_worker::BrowserSettings settings{root / "screenshots", root / "browser_data", site.base_url(), true};
    bid_worker::create_browser_directories(settings);

    // The same loop serves each run_until_done call, and the browser stays open from one call to
    // the next.
    asio::io_context io;
    bid_worker::FreelancerBrowser browser(settings);
    run_until_done(io, browser.start());

    std::printf("%8s %8s %12s %12s %12s\n", "cards", "records", "median ms", "ms per card", "round trips");
    for (const int count : {10, 100, 1000, 5000}) {
        // Each size gets its own project id, 70010 for 10 cards and 75000 for 5000, and so its own
        // URL.
        auto project = standins::default_project(std::to_string(70000 + count));
        project.bids = generated_bids(count);
        // Must come before the navigation, so that the page is served with these bids.
        site.set_project(project);
        run_until_done(io, open_bids_tab(browser, fmt::format("{}/projects/{}", site.base_url(), project.id)));

        std::vector<double> took;
        std::size_t records = 0;
        std::uint64_t round_trips = 0;
        // The runs read the same loaded page again without reloading it.
        for (int run = 0; run < runs; ++run) {
            // The counter is a running total, so the difference gives one run's commands. Like
            // records, round_trips keeps the value of the last run.
            const auto commands_before = browser.page().figures().commands_sent;
            const auto start = Clock::now();
            records = run_until_done(io, bid_worker::FreelancerBrowserProbe::read_cards(browser));
            took.push_back(bench::micros(Clock::now() - start) / 1000.0);
            round_trips = browser.page().figures().commands_sent - commands_before;
        }
        // With the default 5 runs this is the third fastest; a median of 250 ms for 1000 cards
        // prints as 0.250 ms per card.
        const double median = bench::percentile(took, 50);
        std::printf("%8d %8zu %12.1f %12.3f %12llu\n", count, records, median, median / count,
                    static_cast<unsigned long long>(round_trips));
    }
    // The browser stops before its profile and screenshot directories are removed.
    run_until_done(io, browser.stop());
    std::filesystem::remove_all(root);
    return 0;
}
