#pragma once
// Keeps the console out of a benchmark's figures: every record still reaches the
// loggers' other handlers and the observers (breadcrumbs, events, the agent channel),
// but nothing is printed.
#include <memory>

#include "runtime/log.hpp"

namespace ostrelle::bench {

inline void discard_log_output() {
    class Discarding final : public log::Handler {
    public:
        void emit(const log::Record&) override {}
    };
    log::root().set_level(log::Level::info);
    log::root().add_handler(std::make_shared<Discarding>());
}

}  // namespace ostrelle::bench
