#pragma once
// The poll cycle: drain the bid queue, then the message queue, one record at a time
// through the browser, report each success, pause after every record, and wait
// POLL_INTERVAL seconds; every failure is caught by one of three handlers and the
// next cycle starts on schedule.
#include "bid_worker/freelancer_browser/operations.hpp"
#include "bid_worker/config.hpp"
#include "bid_worker/project_server_client.hpp"
#include "bid_worker/queue_records.hpp"
#include "bid_worker/state_file.hpp"
#include "bid_worker/timings.hpp"
#include "runtime/async.hpp"
#include "runtime/log.hpp"
#include "shared/agent_channel/agent_ws_client.hpp"

namespace ostrelle::bid_worker {

// Shared by the main task, the heartbeat task and the signal handler: set at start-up,
// cleared only by the signal handler. Tested at fixed points; work under way is never
// broken off.
struct StopFlag {
    bool running = false;
};

// How the poll cycle ended.
enum class PollEnd { stopped, relogin_timeout };

// Failed bids in a row that make the cycle re-check the login.
inline constexpr int RELOGIN_CHECK_AFTER = 5;

class PollCycle {
public:
    PollCycle(const WorkerConfig& config, const WorkerTimings& timings, const StopFlag& stop_flag,
              ProjectServerClient& server, BrowserOperations& browser, shared::AgentWSClient& channel,
              StateFile& state);

    // Cycles while the stop flag is set (testing it before each cycle). Where the stop
    // flag is tested, and after each browser operation, a Firefox that has ended makes
    // the cycle throw BrowserGone.
    task<PollEnd> run();
    // One cycle: bids phase, messages phase, poll wait. Gives relogin_timeout when the
    // re-login gate timed out (the rest of the cycle is then skipped).
    task<PollEnd> run_once();

    int consecutive_failures = 0;

private:
    enum class BidsEnd { done, handler_took_over, relogin_timeout };

    task<BidsEnd> bids_phase();
    // One bid inside its telemetry transaction; false when the re-login gate timed out.
    task<bool> place_one_bid(const PendingBid& bid, std::int64_t fl_id, const json::value& amount);
    // The re-check after RELOGIN_CHECK_AFTER failures; false when the re-login gate
    // timed out.
    task<bool> recheck_login();
    task<void> messages_phase();
    task<void> poll_wait();

    const WorkerConfig& config_;
    const WorkerTimings& timings_;
    const StopFlag& stop_flag_;
    ProjectServerClient& server_;
    StateFile& state_;
    BrowserOperations& browser_;
    shared::AgentWSClient& channel_;
    log::Logger& logger_;
};

}  // namespace ostrelle::bid_worker
