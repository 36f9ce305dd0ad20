#pragma once
// Every duration and count the worker waits by, in one record. The process runs with
// the defaults; the end-to-end tests shorten them through OSTRELLE_TEST_TIMINGS.
#include <chrono>
#include <string_view>

#include "bid_worker/freelancer_browser/timings.hpp"

namespace ostrelle::bid_worker {

using std::chrono::milliseconds;

struct WorkerTimings {
    // Login gate: navigation time-out, then up to login_gate_tries URL tests, each
    // after a pause of login_gate_interval.
    milliseconds login_page_timeout{15000};
    int login_gate_tries = 150;
    milliseconds login_gate_interval{2000};
    // Pause after a start-up login so the browser writes the session cookies.
    milliseconds session_save_wait{30000};
    // Pause after every bid and every message.
    milliseconds record_pause{5000};
    // One step of the poll wait; POLL_INTERVAL counts these.
    milliseconds poll_tick{1000};
    milliseconds heartbeat_interval{60000};
    // Project-server call time-outs (connecting and every network wait).
    milliseconds heartbeat_timeout{10000};
    milliseconds queue_call_timeout{15000};
    milliseconds improve_timeout{60000};
    // Upper bound on the wait for telemetry to deliver what it holds at shutdown.
    milliseconds telemetry_flush_timeout{2000};
    // Upper bound on the loop's last work once the main task has ended, so a task that
    // does not end on cancellation cannot hold the process.
    milliseconds loop_drain_timeout{5000};
    // The length of one second of the agent channel's reconnect schedule; its log lines
    // keep naming the schedule's seconds.
    milliseconds channel_backoff_second{1000};
    // The browser automation's pauses and waits.
    BrowserTimings browser;
};

// Name of the environment variable that the end-to-end tests use to shorten the
// timings; never set in production.
inline constexpr std::string_view TEST_TIMINGS_VARIABLE = "OSTRELLE_TEST_TIMINGS";

// Applies a JSON object such as {"record_pause_ms": 20, "login_gate_tries": 3,
// "browser": {"popup_wait_ms": 100}} to the defaults; throws std::invalid_argument
// naming the key on an unknown key or a value that is not a non-negative whole number.
WorkerTimings timings_from_json(std::string_view json_text);

// The defaults, or those changed by OSTRELLE_TEST_TIMINGS when it is set.
WorkerTimings load_worker_timings();

}  // namespace ostrelle::bid_worker
