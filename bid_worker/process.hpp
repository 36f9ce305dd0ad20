#pragma once
// The worker process from load to exit status.

namespace ostrelle::bid_worker {

// The exit status of a worker that gave up waiting for a log-in: not a deliberate stop,
// and not worth a restart until a person logs the account in (`bid_worker_tool login`).
inline constexpr int EXIT_LOGIN_TIMEOUT = 3;

// Loads the shared library, the configuration and telemetry, sets up the console log,
// the agent channel and the stop signals, runs the main task on a fresh loop, and
// gives the exit status: 0 after an orderly end, 1 when an error ended the process
// (its report is then on standard error), Firefox's unexpected end among them, so a
// supervisor starts a fresh worker, and EXIT_LOGIN_TIMEOUT after the orderly end that
// follows a log-in time-out, at start-up or on re-login. SIGPIPE is ignored: a console
// write that fails loses its line and nothing else.
int run_worker_process();

}  // namespace ostrelle::bid_worker
