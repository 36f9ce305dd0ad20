#pragma once
// One account of the fleet as an operator runs it: a queue of its own on the project
// server, a state directory of its own with a logged-in browser profile, and the one
// installed bid_worker program started on that directory.
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "standins/project_server/project_server_standin.hpp"
#include "tests/e2e/worker_process.hpp"

namespace ostrelle::bench {

class FleetAccount {
public:
    // Account number index (from 0) on the marketplace at site_url.
    FleetAccount(int index, std::string site_url);

    const std::string& user() const { return user_; }
    pid_t pid() const { return worker_.pid(); }
    const e2e::WorkerProcess& worker() const { return worker_; }

    // Logs the account's profile in, as the person would; an error text, or "" when done.
    std::string log_in() const;
    // Starts the worker with these variables added to the account's own.
    void start(const std::map<std::string, std::string>& environment);
    // The worker has logged "Worker started."; it waits in the poll cycle from then on.
    bool started() const;
    // Why the worker is no longer running ("" while it runs).
    std::string ended();

    // Queues one bid and one message for the worker.
    void queue_work();
    // The marketplace project ids of that work.
    std::string bid_project() const;
    std::string message_project() const;
    // Both reports reached the project server.
    bool work_reported() const;
    // Reports that reached the project server: bids and messages.
    std::size_t bid_reports() const;
    std::size_t message_reports() const;
    // From the queue fetch that carried the work to its report; nullopt before the report.
    std::optional<std::chrono::milliseconds> bid_time() const;
    std::optional<std::chrono::milliseconds> message_time() const;

    // SIGTERM: the worker finishes what it does and stops.
    void request_stop() const;
    // Its exit status; nullopt when it did not end in time.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

private:
    int index_;
    std::string user_;
    std::string site_url_;
    standins::ProjectServerStandin server_;
    e2e::WorkerProcess worker_;
};

}  // namespace ostrelle::bench
