// SIGINT and SIGTERM as an event a stand-in program waits for.
#include "standins/common/stop_signals.hpp"

#include <ctime>

namespace ostrelle::standins {

// Blocks SIGINT and SIGTERM so that they stay pending until a wait takes them, instead of ending
// the process.
StopSignals::StopSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
}

void StopSignals::wait() {
    int received = 0;
    sigwait(&signals_, &received);
}

bool StopSignals::wait_for(std::chrono::milliseconds limit) {
    // The nanosecond part must stay below one billion, hence the split: 1500 ms becomes 1 s and
    // 500000000 ns.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    const timespec wait{static_cast<time_t>(seconds.count()),
                        static_cast<long>(std::chrono::nanoseconds(limit - seconds).count())};
    return sigtimedwait(&signals_, nullptr, &wait) > 0;
}

}  // namespace ostrelle::standins
