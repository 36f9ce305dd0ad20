#pragma once
// Lines that the Sentry client logs about itself (delivery failures, drops, hook
// failures). They go to shared.sentry like any line but are never captured, so a
// failing Sentry server cannot feed events about itself back into the queue.
#include <string>

#include "runtime/log.hpp"

namespace ostrelle::shared::sentry {

void log_internal(log::Level level, std::string message);

// True while the client logs about itself on this thread.
bool capture_suppressed();

}  // namespace ostrelle::shared::sentry

namespace ostrelle::shared::sentry {

// Keeps the log capture out while the client itself runs code that may log (hooks).
class SuppressCapture {
public:
    SuppressCapture();
    ~SuppressCapture();
    SuppressCapture(const SuppressCapture&) = delete;
    SuppressCapture& operator=(const SuppressCapture&) = delete;

private:
    bool previous_;
};

}  // namespace ostrelle::shared::sentry
