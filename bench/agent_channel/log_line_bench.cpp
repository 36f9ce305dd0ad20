// The cost of one logged line as its caller sees it, with the agent channel connected
// to the endpoint stand-in (WebSocketLogHandler forwards the line) and Sentry capture
// on against the sink stand-in (an INFO line becomes a breadcrumb, an ERROR line an
// event). Lines are logged from a task on the loop that yields after each one, so the
// forwarding tasks and the delivery run beside it. Prints figures; it never fails on
// them.
//
//   agent_channel_log_bench [lines per level]      (default 3000)
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "bench/discard_log_output.hpp"
#include "bench/figures.hpp"
#include "runtime/log.hpp"
#include "runtime/run_until_done.hpp"
#include "shared/telemetry/sentry.hpp"
#include "shared/agent_channel/agent_ws_client.hpp"
#include "standins/agent_endpoint/agent_endpoint.hpp"
#include "standins/sentry_sink/sentry_sink.hpp"

namespace {

using namespace ostrelle;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
namespace sentry = shared::sentry;

struct Figures {
    std::vector<double> info_costs;
    std::vector<double> error_costs;
    bool connected = false;
    bool drained = false;
    sentry::TransportStats stats;
};

// Tests the condition before the deadline, so one that already holds gives true even with no time
// left; running out of time gives false, not an exception. The predicate is held by reference and
// must outlive the wait.
task<bool> wait_until(const std::function<bool()>& ready, clock_type::duration limit) {
    const auto deadline = clock_type::now() + limit;
    while (!ready()) {
        if (clock_type::now() >= deadline) co_return false;
        // Suspending here lets other tasks on the loop run; a plain spin would keep the awaited
        // state from changing.
        co_await sleep_for(1ms);
    }
    co_return true;
}

task<void> log_lines(log::Level level, int lines, std::vector<double>& costs) {
    auto& logger = log::get_logger("bidder");
    const auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < lines; ++i) {
        // Built before the clock starts, so formatting is not part of the cost. The escaped bytes
        // are a UTF-8 dash, which makes each line contain a non-ASCII character.
        const auto message = fmt::format("FL#{} \xE2\x80\x94 bid placed and marked (sponsored)", i);
        const auto start = clock_type::now();
        logger.log(level, message);
        // The elapsed time is worked out before push_back runs, so growth of the vector is not
        // counted.
        costs.push_back(bench::micros(clock_type::now() - start));
        co_await asio::post(executor, asio::use_awaitable);
    }
}

// Each message must be a JSON object with an object under "data", whatever its type, because at
// and as_object throw otherwise. A missing or non-string level is just not counted.
std::size_t log_messages_at(const standins::AgentEndpoint& endpoint, std::string_view level) {
    std::size_t n = 0;
    for (const auto& message : endpoint.messages()) {
        const auto parsed = boost::json::parse(message.text).as_object();
        const auto& data = parsed.at("data").as_object();
        const auto* got = data.if_contains("level");
        if (parsed.at("type") == "log" && got && got->is_string() && got->get_string() == level) ++n;
    }
    return n;
}

task<void> measure(shared::AgentWSClient& client, const standins::AgentEndpoint& endpoint, int lines,
                   Figures& figures) {
    // Predicates named outside the co_await expressions: GCC 12 mishandles temporaries there.
    const std::function<bool()> link_open = [&] { return client.connected(); };
    // Both levels plus one further message: 3000 lines per level wait for 6001 messages of any
    // type.
    const auto expected = static_cast<std::size_t>(1 + 2 * lines);
    const std::function<bool()> all_forwarded = [&] { return endpoint.messages().size() >= expected; };
    client.start();
    // A link that does not open within 5 s does not stop the run; main prints it as NOT connected.
    figures.connected = co_await wait_until(link_open, 5s);
    co_await log_lines(log::Level::info, lines, figures.info_costs);
    co_await log_lines(log::Level::error, lines, figures.error_costs);
    co_await wait_until(all_forwarded, 5s);
    // Flushed before the counters are copied, so that they take in the deliveries made meanwhile.
    figures.drained = co_await sentry::flush(10s);
    figures.stats = *sentry::transport_stats();
    co_await client.stop();
    co_await sentry::close(0ms);
}

}  // namespace

int main(int argc, char** argv) {
    const int lines = argc > 1 ? std::stoi(argv[1]) : 3000;
    standins::AgentEndpoint endpoint;
    endpoint.start();
    standins::SentrySink sink;
    sink.start();

    asio::io_context loop;
    bench::discard_log_output();
    sentry::Options options;
    options.dsn = sink.dsn();
    shared::init_sentry(loop.get_executor(), "bidder", "0.0.0", options);
    shared::AgentWSClient client(loop, "bidder", "bidder-bench", endpoint.url(), "bench-key");
    // Attached to the same logger name that log_lines uses; on another logger the timed lines
    // would not go through this handler.
    log::get_logger("bidder").add_handler(std::make_shared<shared::WebSocketLogHandler>(client));

    Figures figures;
    run_until_done(loop, measure(client, endpoint, lines, figures));

    std::size_t events = 0;
    for (const auto& item : sink.items())
        if (item.type == "event") ++events;
    std::printf("one logged line as the caller sees it: %d lines per level, agent channel %s, Sentry capture on\n",
                lines, figures.connected ? "connected" : "NOT connected");
    std::printf("  INFO line  (channel + breadcrumb): median %7.2f us   p90 %7.2f us\n",
                bench::percentile(figures.info_costs, 50), bench::percentile(figures.info_costs, 90));
    std::printf("  ERROR line (channel + event):      median %7.2f us   p90 %7.2f us\n",
                bench::percentile(figures.error_costs, 50), bench::percentile(figures.error_costs, 90));
    std::printf("  reached the agent endpoint:        INFO %zu of %d, ERROR %zu of %d\n", log_messages_at(endpoint, "info"),
                lines, log_messages_at(endpoint, "error"), lines);
    std::printf("  reached the Sentry sink:           %zu events of %d (dropped: queue full %llu, failed %llu)%s\n",
                events, lines, static_cast<unsigned long long>(figures.stats.dropped_queue_full),
                static_cast<unsigned long long>(figures.stats.failed), figures.drained ? "" : ", queue not drained");
    sink.stop();
    endpoint.stop();
    return 0;
}
