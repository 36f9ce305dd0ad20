#pragma once
// The worker process: the main task (start-up, login gate, heartbeat, poll cycle,
// shutdown), the heartbeat task, and the stop signals.
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "bid_worker/freelancer_browser/operations.hpp"
#include "bid_worker/config.hpp"
#include "bid_worker/poll_cycle.hpp"
#include "bid_worker/project_server_client.hpp"
#include "bid_worker/state_file.hpp"
#include "bid_worker/timings.hpp"
#include "runtime/async.hpp"
#include "shared/agent_channel/agent_ws_client.hpp"

namespace ostrelle::bid_worker {

using BrowserFactory = std::function<std::unique_ptr<BrowserOperations>()>;

class Worker {
public:
    Worker(WorkerConfig config, WorkerTimings timings, shared::AgentWSClient& channel, BrowserFactory make_browser);

    // Sets the stop flag and installs `shutdown` for SIGTERM and SIGINT on the loop;
    // from here on neither signal ends the process at once.
    void arm(asio::io_context& loop);
    // The two values read after the signals are installed.
    void use_keys(const WorkerKeys& keys);

    // The main task. Every exit after the browser is created runs the shutdown; an
    // error that ended it goes on to the caller after "Worker stopped.".
    task<void> main();
    // The heartbeat task: a heartbeat, then a pause, while the stop flag is set.
    task<void> heartbeat_loop();
    // The signal handler: logs "Shutdown signal received" and clears the stop flag.
    void shutdown(int signal_number);

    // Cancels the heartbeat task and stops listening for signals, so the loop can end.
    void release();

    const StopFlag& stop_flag() const { return running_; }
    // True once the login gate, at start-up or after the session expired, ran out of
    // tries; the main task then ended in order.
    bool login_timed_out() const { return login_timed_out_; }

private:
    task<void> start_and_cycle(BrowserOperations& browser);
    void wait_for_signal();

    WorkerConfig config_;
    WorkerTimings timings_;
    shared::AgentWSClient& channel_;
    BrowserFactory make_browser_;
    std::optional<ProjectServerClient> server_;
    log::Logger& logger_;
    StopFlag running_;
    std::unique_ptr<asio::signal_set> signals_;
    TaskHandle heartbeat_;
    StateFile state_;
    bool login_timed_out_ = false;
};

}  // namespace ostrelle::bid_worker
