// The worker process: start-up in order, the main task on one loop, the exit status.
#include "bid_worker/process.hpp"

#include <csignal>
#include <cstdio>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "bid_worker/freelancer_browser/operations.hpp"
#include "bid_worker/config.hpp"
#include "bid_worker/timings.hpp"
#include "bid_worker/worker.hpp"
#include "runtime/log.hpp"
#include "shared/settings/library.hpp"
#include "shared/telemetry/sentry.hpp"
#include "shared/agent_channel/agent_ws_client.hpp"

namespace ostrelle::bid_worker {

namespace {

void report_fatal(const std::exception_ptr& error) {
    std::fflush(stdout);
    fmt::print(stderr, "{}\n", log::error_report(error));
    std::fflush(stderr);
}

// The main task, then telemetry's last delivery within its bound.
task<void> main_then_flush(Worker& worker, milliseconds flush_timeout) {
    std::exception_ptr failure;
    try {
        co_await worker.main();
    } catch (...) {
        failure = std::current_exception();
    }
    co_await shared::close_sentry(flush_timeout);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

int run_worker_process() {
    // A console on a pipe whose reader is gone (`bid_worker | tee log`, then Ctrl-C)
    // must cost the lines written to it, not the process in the middle of a bid.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        shared::load_library();
        const WorkerConfig config = load_worker_config();
        const WorkerTimings timings = load_worker_timings();
        const BrowserSettings browser = browser_settings(config);
        create_browser_directories(browser);

        asio::io_context loop;
        shared::init_sentry(loop.get_executor(), "bidder");
        log::setup_console();
        auto& logger = log::get_logger("bidder");
        shared::AgentWSClient channel(loop, "bidder", {}, {}, {},
                                      shared::AgentChannelTimings{.backoff_second = timings.channel_backoff_second});
        const auto channel_sink = std::make_shared<shared::WebSocketLogHandler>(channel);
        logger.add_handler(channel_sink);

        Worker worker(config, timings, channel, [browser, timings] { return make_freelancer_browser(browser, timings.browser); });
        worker.arm(loop);
        worker.use_keys(load_worker_keys());

        bool ended = false;
        std::exception_ptr failure;
        spawn(loop.get_executor(), main_then_flush(worker, timings.telemetry_flush_timeout),
              [&](std::exception_ptr error) {
                  ended = true;
                  failure = error;
                  worker.release();
              });
        while (!ended && loop.run_one()) {
        }
        loop.run_for(timings.loop_drain_timeout);
        // The sink refers to the channel, which ends with this scope.
        logger.remove_handler(channel_sink);
        if (failure) {
            report_fatal(failure);
            return 1;
        }
        return worker.login_timed_out() ? EXIT_LOGIN_TIMEOUT : 0;
    } catch (...) {
        report_fatal(std::current_exception());
        return 1;
    }
}

}  // namespace ostrelle::bid_worker
