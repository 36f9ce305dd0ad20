// The Sentry client's lines about itself, never captured.
#include "shared/telemetry/internal_log.hpp"

namespace ostrelle::shared::sentry {

namespace {

// Logs the client's own lines while a per-thread flag marks them as not to be captured.
// SuppressCapture sets the flag and puts the earlier value back, so guards can nest.
bool& suppressed() {
    thread_local bool flag = false;
    return flag;
}

}  // namespace

SuppressCapture::SuppressCapture() : previous_(std::exchange(suppressed(), true)) {}

SuppressCapture::~SuppressCapture() { suppressed() = previous_; }

void log_internal(log::Level level, std::string message) {
    // Must stay a named local: a temporary would clear the flag before the log call.
    SuppressCapture suppress;
    log::get_logger("shared.sentry").log(level, std::move(message));
}

bool capture_suppressed() { return suppressed(); }

}  // namespace ostrelle::shared::sentry
