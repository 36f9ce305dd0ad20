#pragma once
// What the worker-level fixtures start from: the project-server stand-in's API, the
// real marketplace origin (nothing is opened on it: the browser is scripted), a 3 s
// poll interval and pauses of a millisecond.
#include <chrono>

#include "bid_worker/config.hpp"
#include "bid_worker/timings.hpp"
#include "standins/project_server/project_server_standin.hpp"

namespace ostrelle::bid_worker::testing {

inline WorkerConfig config_for(const standins::ProjectServerStandin& server) {
    WorkerConfig config;
    config.API_BASE = server.api_base();
    config.FREELANCER_BASE = "https://www.freelancer.com";
    config.POLL_INTERVAL = 3;
    return config;
}

inline WorkerTimings short_timings() {
    using namespace std::chrono_literals;
    WorkerTimings timings;
    timings.record_pause = 1ms;
    timings.poll_tick = 1ms;
    timings.login_gate_interval = 1ms;
    return timings;
}

}  // namespace ostrelle::bid_worker::testing
