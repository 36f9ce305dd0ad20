// Runs place_bid and send_project_message with the production timings on a page
// where every first selector entry hits, and prints each call's duration beside
// what it must spend anyway: the prescribed pauses, and the site's load time (the
// call's own waits for the project page to load and for its network to go quiet,
// 500 ms of quiet included), as the driver measured them within that same call. What
// is left is our own overhead; beside it, the commands the call sent to Firefox (each
// a round trip).
// Usage: freelancer_browser_bench [rounds]. Exits non-zero when an operation fails,
// so that one round also serves as a check that both run with the real timings.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bid_worker/freelancer_browser/freelancer_browser.hpp"
#include "runtime/run_until_done.hpp"
#include "standins/common/http_server.hpp"

namespace {

using ostrelle::task;
using ostrelle::bid_worker::BrowserTimings;
using ostrelle::bid_worker::FreelancerBrowser;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double prescribed_place_bid(const BrowserTimings& t) {
    return seconds(t.after_open_pause + t.sponsored_scroll_pause + t.sponsored_click_pause +
                   t.before_prefill_shot_pause + t.after_submit_pause);
}

// The pop-up sweep waits for each of its twelve selectors in turn when none shows.
double prescribed_message(const BrowserTimings& t) {
    return seconds(t.after_open_pause + 12 * t.popup_wait + t.chat_open_pause + t.message_fill_pause +
                   t.message_sent_pause);
}

struct Row {
    double took = 0;
    double prescribed = 0;
    double site_load = 0;
    std::uint64_t round_trips = 0;
    double overhead() const { return took - prescribed - site_load; }
};

// Runs one operation and fills in what it took, the site's share of that and its round trips.
template <class Result>
Result measure(boost::asio::io_context& io, const ostrelle::browser::Page& page, Row& row, task<Result> operation) {
    const auto before = page.figures();
    const auto started = Clock::now();
    auto result = ostrelle::run_until_done(io, std::move(operation));
    row.took = seconds(Clock::now() - started);
    const auto after = page.figures();
    row.site_load = seconds(after.site_waited - before.site_waited);
    row.round_trips = after.commands_sent - before.commands_sent;
    return result;
}

void print_row(const char* name, const Row& row) {
    std::printf("%-22s %9.3f %11.3f %11.3f %11.3f %12llu\n", name, row.took, row.prescribed, row.site_load,
                row.overhead(), static_cast<unsigned long long>(row.round_trips));
}

double median_overhead(std::vector<Row> rows) {
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.overhead() < b.overhead(); });
    return rows[rows.size() / 2].overhead();
}

std::string read_page() {
    std::ifstream in(BENCH_PAGES "/project.html");
    std::ostringstream page;
    page << in.rdbuf();
    return page.str();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    ostrelle::standins::HttpServer site;
    site.route_prefix("GET", "/projects/", [html = read_page()](const ostrelle::standins::Request&) {
        return ostrelle::standins::Response::html(html);
    });
    site.start();

    char pattern[] = "/tmp/fbrowser-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::filesystem::path root = pattern;
    ostrelle::bid_worker::BrowserSettings settings{root / "screenshots", root / "browser_data", site.base_url(), true};
    ostrelle::bid_worker::create_browser_directories(settings);
    const BrowserTimings timings;  // production values

    boost::asio::io_context io;
    FreelancerBrowser browser(settings, timings);
    const auto launch_started = Clock::now();
    ostrelle::run_until_done(io, browser.start());
    std::printf("start: %.3f s\n\n", seconds(Clock::now() - launch_started));
    std::printf("%-22s %9s %11s %11s %11s %12s   (seconds)\n", "operation", "took", "prescribed", "site load", "overhead",
                "round trips");

    bool all_succeeded = true;
    std::vector<Row> bids, messages;
    for (int round = 1; round <= rounds; ++round) {
        const std::int64_t project = 1000 + round;
        Row bid{.prescribed = prescribed_place_bid(timings)};
        const auto bid_result = measure(io, browser.page(), bid, browser.place_bid(project, 149.99, 1, "Benchmark proposal"));
        print_row("place_bid", bid);
        bids.push_back(bid);

        Row message{.prescribed = prescribed_message(timings)};
        const auto message_result =
            measure(io, browser.page(), message, browser.send_project_message(project, "Benchmark message"));
        print_row("send_project_message", message);
        messages.push_back(message);

        if (!bid_result.success) std::printf("place_bid FAILED: %s\n", bid_result.error.c_str());
        if (!message_result.success) std::printf("send_project_message FAILED: %s\n", message_result.error.c_str());
        all_succeeded = all_succeeded && bid_result.success && message_result.success;
    }
    std::printf("\nmedian overhead: place_bid %.3f s, send_project_message %.3f s (goal: under 0.2 s each)\n",
                median_overhead(bids), median_overhead(messages));

    ostrelle::run_until_done(io, browser.stop());
    site.stop();
    std::filesystem::remove_all(root);
    return all_succeeded ? 0 : 1;
}
