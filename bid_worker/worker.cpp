// The worker's main task, heartbeat task, stop flag and shutdown.
#include "bid_worker/worker.hpp"

#include <csignal>

#include "bid_worker/browser_gone.hpp"
#include "bid_worker/login_gate.hpp"

namespace ostrelle::bid_worker {

// state_ reads STATE_DIR from the member config_, because the parameter has been moved from by
// then. This needs config_ to be declared before state_ in the class.
Worker::Worker(WorkerConfig config, WorkerTimings timings, shared::AgentWSClient& channel,
               BrowserFactory make_browser)
    : config_(std::move(config)),
      timings_(timings),
      channel_(channel),
      make_browser_(std::move(make_browser)),
      logger_(log::get_logger("bidder")),
      state_(config_.STATE_DIR) {}

void Worker::arm(asio::io_context& loop) {
    // Has to happen before main() gets to its loops: heartbeat_loop ends at once while this flag
    // is false.
    running_.running = true;
    signals_ = std::make_unique<asio::signal_set>(loop);
    signals_->add(SIGTERM);
    signals_->add(SIGINT);
    wait_for_signal();
}

// Must run before main() reaches polling, since the heartbeat and the poll cycle both dereference
// server_.
void Worker::use_keys(const WorkerKeys& keys) {
    server_.emplace(config_.API_BASE, keys.PROJECTS_API_URL, keys.AGENT_API_KEY, timings_);
}

void Worker::wait_for_signal() {
    signals_->async_wait([this](const boost::system::error_code& error, int signal_number) {
        if (error) return;
        shutdown(signal_number);
        // One async_wait reports one signal, so the wait is set up again each time. Cancelling the
        // set in release() completes the wait with an error, which ends the chain.
        wait_for_signal();
    });
}

// Only lowers the flag; nothing is interrupted here. Work in progress goes on until its loop next
// tests the flag.
void Worker::shutdown(int /*signal_number*/) {
    logger_.info("Shutdown signal received");
    running_.running = false;
}

// Ends what would otherwise keep the loop busy: a heartbeat that may be asleep for a whole
// interval, and the pending signal wait.
void Worker::release() {
    heartbeat_.cancel();
    if (signals_) signals_->cancel();
}

task<void> Worker::heartbeat_loop() {
    while (running_.running) {
        co_await server_->send_heartbeat();
        co_await sleep_for(timings_.heartbeat_interval);
    }
}

task<void> Worker::main() {
    channel_.start();
    const auto browser = make_browser_();
    // The exception is kept and thrown again at the end, because co_await is not allowed inside a
    // catch handler and the channel and browser must be stopped on failure too. The final state is
    // written before the rethrow.
    std::exception_ptr failure;
    try {
        co_await start_and_cycle(*browser);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await channel_.stop();
    co_await browser->stop();
    logger_.info("Worker stopped.");
    state_.set(login_timed_out_ ? worker_state::login_timed_out : worker_state::stopped);
    if (failure) std::rethrow_exception(failure);
}

task<void> Worker::start_and_cycle(BrowserOperations& browser) {
    state_.set(worker_state::starting);
    co_await browser.start();
    const bool session_valid = co_await browser.check_login();
    // Tested before session_valid is used, so that a browser that has gone is not mistaken for a
    // missing log-in.
    stop_if_browser_gone(browser);
    if (!session_valid) {
        std::string announcement = "Not logged in. Opening login page \u2014 log in via the browser window...";
        state_.set(worker_state::waiting_for_login);
        const bool logged_in =
            co_await run_login_gate(browser, config_.FREELANCER_BASE, timings_, std::move(announcement));
        if (!logged_in) {
            logger_.error("Login timeout. Exiting.");
            login_timed_out_ = true;
            // A time-out returns normally and leaves only the flag, from which main() picks the
            // final state text.
            co_return;
        }
        logger_.info("Login detected! Waiting 30s to save session cookies...");
        co_await sleep_for(timings_.session_save_wait);
        logger_.info("Session saved.");
    }
    co_await browser.dismiss_popups();
    stop_if_browser_gone(browser);
    logger_.info("Worker started. Polling every {}s...", config_.POLL_INTERVAL);
    state_.set(worker_state::polling);
    // Spawned beside the poll cycle, and only once the log-in is settled, so no heartbeat is sent
    // while the gate waits.
    heartbeat_ = spawn(co_await asio::this_coro::executor, heartbeat_loop());
    PollCycle cycle(config_, timings_, running_, *server_, browser, channel_, state_);
    if (co_await cycle.run() == PollEnd::relogin_timeout) login_timed_out_ = true;
}

}  // namespace ostrelle::bid_worker
