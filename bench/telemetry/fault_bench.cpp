// What a misbehaving Sentry server costs the host. For each way the sink can fail
// (down, slow, rate limiting, erroring) and for a healthy sink as the baseline, it logs
// ERROR records from a task on the loop, yielding after each so delivery runs beside
// the logging, and prints the caller's cost per record, what was delivered or dropped,
// the transport queue's high-water mark and how much the peak RSS grew. The host side
// of each case runs in a child process of its own, so its peak RSS is its own and not
// the sink's (which keeps every request it takes in). Prints figures; it never fails
// on them.
//
//   telemetry_fault_bench [records]      (default 10000)
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "bench/discard_log_output.hpp"
#include "bench/figures.hpp"
#include "runtime/log.hpp"
#include "runtime/run_until_done.hpp"
#include "shared/telemetry/sentry.hpp"
#include "standins/sentry_sink/sentry_sink.hpp"

namespace {

using namespace ostrelle;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
namespace sentry = shared::sentry;

// Bounds one post in every case, so the slow sink (answering after 300 ms) times out.
constexpr auto REQUEST_TIMEOUT = 100ms;

struct SinkBehaviour {
    std::string name;
    // Sets up the started sink; false when the sink is to be stopped (down).
    std::function<bool(standins::SentrySink&)> prepare;
};

task<void> log_errors(int records, std::vector<double>& costs) {
    auto& logger = log::get_logger("bidder");
    const auto failure = std::make_exception_ptr(std::runtime_error("page did not load in 15 s"));
    const auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < records; ++i) {
        const auto message = fmt::format("FL#{} \xE2\x80\x94 failed: Could not find submit button", i);
        const auto start = clock_type::now();
        logger.error(message, failure);
        costs.push_back(bench::micros(clock_type::now() - start));
        co_await asio::post(executor, asio::use_awaitable);
    }
}

// The shutdown's bounded wait for delivery, as a host makes it.
task<bool> log_then_flush(int records, std::vector<double>& costs) {
    co_await log_errors(records, costs);
    co_return co_await sentry::flush(shared::SENTRY_SHUTDOWN_TIMEOUT);
}

void run_host(const std::string& dsn, int records) {
    asio::io_context loop;
    bench::discard_log_output();
    sentry::Options options;
    options.dsn = dsn;
    options.timings.request_timeout = REQUEST_TIMEOUT;
    shared::init_sentry(loop.get_executor(), "bidder", "0.0.0", options);
    auto& logger = log::get_logger("bidder");
    for (int i = 0; i < 100; ++i) logger.info("Placing bid on FL#{}: a title of some fifty characters", i);

    const long peak_before = bench::proc_status_kib("VmHWM");
    const long rss_before = bench::proc_status_kib("VmRSS");
    std::vector<double> costs;
    costs.reserve(static_cast<std::size_t>(records));
    const auto start = clock_type::now();
    const bool drained = run_until_done(loop, log_then_flush(records, costs));
    const auto wall = clock_type::now() - start;
    const auto stats = *sentry::transport_stats();
    run_until_done(loop, sentry::close(0ms));
    const long peak_after = bench::proc_status_kib("VmHWM");
    const long rss_after = bench::proc_status_kib("VmRSS");

    std::printf("  caller per ERROR record:  median %7.2f us   p99 %7.2f us   max %8.2f us\n",
                bench::percentile(costs, 50), bench::percentile(costs, 99), bench::percentile(costs, 100));
    const auto settled = stats.sent + stats.failed + stats.dropped_queue_full + stats.dropped_rate_limited;
    std::printf("  events: delivered %llu, refused/unreachable %llu, dropped: queue full %llu, rate limited %llu, "
                "left at shutdown %llu\n",
                static_cast<unsigned long long>(stats.sent), static_cast<unsigned long long>(stats.failed),
                static_cast<unsigned long long>(stats.dropped_queue_full),
                static_cast<unsigned long long>(stats.dropped_rate_limited),
                static_cast<unsigned long long>(static_cast<std::uint64_t>(records) - settled));
    std::printf("  queue high-water mark:    %zu envelopes\n", stats.queue_high_water);
    std::printf("  logging + shutdown wait:  %7.0f ms (queue %s within the %lld ms wait)\n",
                std::chrono::duration<double, std::milli>(wall).count(), drained ? "drained" : "not drained",
                static_cast<long long>(shared::SENTRY_SHUTDOWN_TIMEOUT.count()));
    std::printf("  peak RSS growth:          %ld KiB (VmHWM %ld -> %ld KiB; VmRSS %ld -> %ld KiB)\n",
                peak_after - peak_before, peak_before, peak_after, rss_before, rss_after);
}

void run_case(const SinkBehaviour& behaviour, int records) {
    standins::SentrySink sink;
    sink.start();
    const auto dsn = sink.dsn();
    if (!behaviour.prepare(sink)) sink.stop();
    std::printf("%s\n", behaviour.name.c_str());
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        run_host(dsn, records);
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("  (the host ended abnormally: %d)\n", status);
    std::printf("  sink took in %zu envelope posts\n", sink.envelope_posts());
    sink.stop();
}

}  // namespace

int main(int argc, char** argv) {
    const int records = argc > 1 ? std::stoi(argv[1]) : 10000;
    const std::vector<SinkBehaviour> behaviours = {
        {"healthy sink (baseline)", [](standins::SentrySink&) { return true; }},
        {"sink down (connection refused)", [](standins::SentrySink&) { return false; }},
        {"slow sink (answers after 300 ms; request time-out 100 ms)",
         [](standins::SentrySink& sink) {
             sink.answer_with(standins::Response::json(boost::json::object{}).with_delay(300ms));
             return true;
         }},
        {"sink answering 429 (Retry-After: 60, X-Sentry-Rate-Limits: 60:error;default:key)",
         [](standins::SentrySink& sink) {
             sink.answer_with(standins::Response::text("", 429)
                                  .with_header("Retry-After", "60")
                                  .with_header("X-Sentry-Rate-Limits", "60:error;default:key"));
             return true;
         }},
        {"sink answering 500",
         [](standins::SentrySink& sink) {
             sink.answer_with(standins::Response::text("database on fire", 500));
             return true;
         }},
    };
    std::printf("telemetry against a misbehaving Sentry sink: %d ERROR records per case, queue capacity 100\n\n",
                records);
    for (const auto& behaviour : behaviours) run_case(behaviour, records);
    return 0;
}
