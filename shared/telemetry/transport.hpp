#pragma once
// Delivers envelopes to the Sentry server without ever holding up or failing the host:
// enqueue() only appends to a bounded queue; a task of its own on the loop posts the
// queue in order while it has work and ends when the queue is empty. What cannot be
// delivered is dropped and counted: a full queue, a rate-limited category, a server
// that answers with an error or cannot be reached. Nothing is retried.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/async.hpp"
#include "shared/telemetry/dsn.hpp"
#include "shared/telemetry/envelope.hpp"

namespace ostrelle::shared::sentry {

struct TransportTimings {
    // Bounds connecting and every network wait of one post.
    std::chrono::milliseconds request_timeout{5000};
    // How long a 429 without Retry-After or X-Sentry-Rate-Limits holds everything back.
    std::chrono::milliseconds default_rate_limit_window{60000};
};

struct TransportSettings {
    Dsn dsn;
    // "name/version" for the auth and User-Agent headers.
    std::string client;
    std::size_t queue_capacity = 100;
    TransportTimings timings;
    // The monotonic clock that rate-limit windows are measured on; tests move it.
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

struct TransportStats {
    std::uint64_t sent = 0;                  // accepted by the server (2xx)
    std::uint64_t dropped_queue_full = 0;    // the queue was at capacity
    std::uint64_t dropped_rate_limited = 0;  // the category was limited
    std::uint64_t dropped_closed = 0;        // still queued at close, or enqueued after it
    std::uint64_t failed = 0;                // refused by the server or not reachable
    std::size_t queue_high_water = 0;        // the most envelopes ever queued at once
};

struct TransportState;

class Transport {
public:
    Transport(asio::any_io_executor executor, TransportSettings settings);
    // Stops delivery at once; what is still queued is dropped.
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Never waits and never throws; false when the envelope was dropped. Safe from any
    // thread.
    bool enqueue(Envelope envelope);

    // Waits until everything queued has been delivered or dropped, at most timeout;
    // true when the queue was drained in time. Call on the loop.
    task<bool> flush(std::chrono::milliseconds timeout);
    // flush(timeout), then stops: an unfinished post is abandoned and the rest of the
    // queue dropped. Later envelopes are dropped. Call on the loop.
    task<bool> close(std::chrono::milliseconds timeout);

    TransportStats stats() const;

private:
    std::shared_ptr<TransportState> state_;
};

}  // namespace ostrelle::shared::sentry
