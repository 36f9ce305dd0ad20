// Runs place_bid and send_project_message with the production timings on a page
// where every first selector entry hits, and prints each call's duration beside the
// pauses and waits it must spend by design. The difference is our overhead.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bid_worker/freelancer_browser.hpp"
#include "standins/common/http_server.hpp"

namespace {

using namespace std::chrono_literals;
using ostrelle::task;
namespace asio = boost::asio;

template <class T>
T run(asio::io_context& io, task<T> work) {
    auto done = asio::co_spawn(io, std::move(work), asio::use_future);
    while (done.wait_for(0s) != std::future_status::ready) {
        if (io.stopped()) io.restart();
        io.run_one();
    }
    return done.get();
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The time each operation spends by design when every first entry hits and no
// pop-up shows.
double designed_waits_place_bid(const ostrelle::bid_worker::BrowserTimings& t) {
    return seconds(t.after_open_pause + t.sponsored_scroll_pause + t.sponsored_click_pause +
                   t.before_prefill_shot_pause + t.after_submit_pause);
}

double designed_waits_message(const ostrelle::bid_worker::BrowserTimings& t) {
    return seconds(t.after_open_pause + 12 * t.popup_wait + t.chat_open_pause + t.message_fill_pause +
                   t.message_sent_pause);
}

}  // namespace

int main() {
    std::ifstream in(BENCH_PAGES "/project.html");
    std::ostringstream page;
    page << in.rdbuf();
    ostrelle::standins::HttpServer site;
    site.route_prefix("GET", "/projects/", [html = page.str()](const ostrelle::standins::Request&) {
        return ostrelle::standins::Response::html(html);
    });
    site.start();

    char pattern[] = "/tmp/fbrowser-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::filesystem::path root = pattern;
    ostrelle::bid_worker::BrowserSettings settings{root / "screenshots", root / "browser_data", site.base_url(), true};
    ostrelle::bid_worker::create_browser_directories(settings);
    const ostrelle::bid_worker::BrowserTimings timings;  // production values

    asio::io_context io;
    ostrelle::bid_worker::FreelancerBrowser browser(settings, timings);
    const auto launch_started = std::chrono::steady_clock::now();
    run(io, browser.start());
    std::printf("start: %.3f s\n", seconds(std::chrono::steady_clock::now() - launch_started));
    std::printf("network-idle waits need 0.5 s of quiet each (place_bid: 2, send_project_message: 1)\n\n");
    std::printf("%-22s %10s %14s %12s\n", "operation", "took [s]", "by design [s]", "overhead [s]");

    constexpr int rounds = 3;
    for (int round = 1; round <= rounds; ++round) {
        auto started = std::chrono::steady_clock::now();
        const auto bid = run(io, browser.place_bid(1000 + round, 149.99, 1, "Benchmark proposal"));
        const double bid_took = seconds(std::chrono::steady_clock::now() - started);
        const double bid_design = designed_waits_place_bid(timings);
        std::printf("%-22s %10.3f %14.3f %12.3f%s\n", "place_bid", bid_took, bid_design, bid_took - bid_design,
                    bid.success ? "" : "  (FAILED)");

        started = std::chrono::steady_clock::now();
        const auto message = run(io, browser.send_project_message(1000 + round, "Benchmark message"));
        const double message_took = seconds(std::chrono::steady_clock::now() - started);
        const double message_design = designed_waits_message(timings);
        std::printf("%-22s %10.3f %14.3f %12.3f%s\n", "send_project_message", message_took, message_design,
                    message_took - message_design, message.success ? "" : "  (FAILED)");
    }

    run(io, browser.stop());
    site.stop();
    std::filesystem::remove_all(root);
    return 0;
}
