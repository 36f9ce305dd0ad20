#pragma once
// The worker process from load to exit status.

namespace ostrelle::bid_worker {

// Loads the shared library, the configuration and telemetry, sets up the console log,
// the agent channel and the stop signals, runs the main task on a fresh loop, and
// gives the exit status: 0 after an orderly end, 1 when an error ended the process
// (its report is then on standard error), Firefox's unexpected end among them, so a
// supervisor starts a fresh worker. SIGPIPE is ignored: a console write that fails
// loses its line and nothing else.
int run_worker_process();

}  // namespace ostrelle::bid_worker
