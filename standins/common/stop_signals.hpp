#pragma once
// SIGINT and SIGTERM as events a stand-in program waits for on its main thread.
#include <signal.h>

#include <chrono>

namespace ostrelle::standins {

class StopSignals {
public:
    // Blocks both signals in the calling thread and so in every thread it starts
    // later: create it before any server thread, so that only the waits below see them.
    StopSignals();
    // Returns when one of them arrives.
    void wait();
    // True when one arrived within limit.
    bool wait_for(std::chrono::milliseconds limit);

private:
    sigset_t signals_;
};

}  // namespace ostrelle::standins
