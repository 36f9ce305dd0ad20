// What telemetry costs the loop: the time a capture takes on the calling task (build
// the event, run the hooks, enqueue), and how fast the queue drains to a sink on
// loopback. Prints figures; it never fails on them.
//
//   telemetry_bench [events]      (default 2000)
#include <chrono>
#include <cstdio>
#include <string>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "bench/discard_log_output.hpp"
#include "runtime/log.hpp"
#include "runtime/run_until_done.hpp"
#include "shared/telemetry/sentry.hpp"
#include "standins/sentry_sink/sentry_sink.hpp"

namespace {

using namespace ostrelle;
using clock_type = std::chrono::steady_clock;
namespace sentry = shared::sentry;

double micros_per(clock_type::duration total, int count) {
    return std::chrono::duration<double, std::micro>(total).count() / count;
}

struct Drained {
    bool flushed;
    clock_type::duration took;
};

// Runs the loop until the queue has drained or the flush gave up; how long that took.
Drained drain(asio::io_context& loop) {
    const auto start = clock_type::now();
    const bool flushed = run_until_done(loop, sentry::flush(std::chrono::seconds(60)));
    return {flushed, clock_type::now() - start};
}

std::size_t events_at(const standins::SentrySink& sink) {
    std::size_t count = 0;
    for (const auto& item : sink.items()) count += item.type == "event";
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    const int events = argc > 1 ? std::stoi(argv[1]) : 2000;
    standins::SentrySink sink;
    sink.start();
    asio::io_context loop;
    bench::discard_log_output();
    sentry::Options options;
    options.dsn = sink.dsn();
    options.queue_capacity = static_cast<std::size_t>(events) + 10;
    shared::init_sentry(loop.get_executor(), "bidder", "0.0.0", options);
    auto& logger = log::get_logger("bidder");
    // Fill the breadcrumb buffer so every event carries the full 100.
    for (int i = 0; i < 100; ++i) logger.info("Placing bid on FL#{}: a title of some fifty characters — $80.50 / 1d", i);

    auto start = clock_type::now();
    for (int i = 0; i < events; ++i) logger.info("Placing bid on FL#{}", i);
    const auto breadcrumb_cost = clock_type::now() - start;

    std::exception_ptr failure = std::make_exception_ptr(std::runtime_error("page did not load in 15 s"));
    start = clock_type::now();
    for (int i = 0; i < events; ++i) logger.error(fmt::format("FL#{} — failed: Could not find submit button", i), failure);
    const auto event_cost = clock_type::now() - start;
    const auto event_drain = drain(loop);

    std::printf("telemetry capture on the loop (%d records, 100 breadcrumbs per event)\n", events);
    std::printf("  INFO record -> breadcrumb:       %8.2f us per record\n", micros_per(breadcrumb_cost, events));
    std::printf("  ERROR record -> queued event:    %8.2f us per record\n", micros_per(event_cost, events));
    // A figure only for a delivery that happened: per event that reached the sink.
    const auto delivered = events_at(sink);
    const bool complete = event_drain.flushed && delivered == static_cast<std::size_t>(events);
    if (complete) {
        std::printf("  delivery to a loopback sink:     %8.2f us per event (%.0f events/s)\n",
                    micros_per(event_drain.took, events),
                    events / std::chrono::duration<double>(event_drain.took).count());
    } else {
        std::printf("  delivery to a loopback sink:     FAILED: %s; %zu of %d events reached the sink\n",
                    event_drain.flushed ? "the queue drained" : "the flush gave up after 60 s", delivered, events);
    }
    const auto stats = *sentry::transport_stats();
    std::printf("  sent %llu, dropped %llu, failed %llu\n", static_cast<unsigned long long>(stats.sent),
                static_cast<unsigned long long>(stats.dropped_queue_full + stats.dropped_rate_limited),
                static_cast<unsigned long long>(stats.failed));
    run_until_done(loop, sentry::close(std::chrono::seconds(2)));
    sink.stop();
    return complete ? 0 : 1;
}
