// The envelope queue and its sender task on the loop.
#include "shared/telemetry/transport.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "runtime/http_client.hpp"
#include "shared/telemetry/ids.hpp"
#include "shared/telemetry/internal_log.hpp"
#include "shared/telemetry/rate_limits.hpp"
#include "shared/telemetry/trace.hpp"

namespace ostrelle::shared::sentry {

struct TransportState {
    TransportState(asio::any_io_executor loop, TransportSettings options)
        : executor(std::move(loop)), settings(std::move(options)) {}

    asio::any_io_executor executor;
    TransportSettings settings;

    mutable std::mutex mutex;
    std::deque<Envelope> queue;
    RateLimits limits;
    TransportStats stats;
    bool sending = false;  // a sender task is running
    bool closed = false;
    bool failing = false;  // the last post failed: log only the first of a streak
    bool overflowing = false;
    TaskHandle sender;

    // The timers of the flush() calls waiting for the sender to end; each belongs to
    // its caller's frame, so no I/O object outlives the loop in here.
    std::vector<asio::steady_timer*> idle_waiters;

    bool is_idle() const {
        std::lock_guard lock(mutex);
        return !sending;
    }
};

namespace {

using StatePtr = std::shared_ptr<TransportState>;

std::optional<Envelope> next_envelope(const StatePtr& state) {
    std::lock_guard lock(state->mutex);
    if (state->closed || state->queue.empty()) {
        state->sending = false;
        return std::nullopt;
    }
    Envelope envelope = std::move(state->queue.front());
    state->queue.pop_front();
    return envelope;
}

void record_outcome(const StatePtr& state, bool delivered, const std::string& failure) {
    bool first_failure = false;
    {
        std::lock_guard lock(state->mutex);
        if (delivered) {
            ++state->stats.sent;
        } else {
            ++state->stats.failed;
        }
        first_failure = !delivered && !state->failing;
        state->failing = !delivered;
    }
    if (first_failure)
        log_internal(log::Level::warning,
                     fmt::format("Sentry delivery failed, dropping the envelope: {}", failure));
}

void record_answer(const StatePtr& state, const http::Response& response) {
    {
        std::lock_guard lock(state->mutex);
        state->limits.update(response.status, response.header("X-Sentry-Rate-Limits"), response.header("Retry-After"),
                             state->settings.clock(), state->settings.timings.default_rate_limit_window);
    }
    if (response.ok()) {
        record_outcome(state, true, {});
        return;
    }
    const auto reason = response.header("X-Sentry-Error");
    record_outcome(state, false,
                   fmt::format("the server answered HTTP {}{}{}", response.status, reason ? ": " : "",
                               reason.value_or("")));
}

task<void> deliver(StatePtr state, Envelope envelope) {
    const auto now = state->settings.clock();
    {
        std::lock_guard lock(state->mutex);
        if (state->limits.is_limited(envelope.category, now)) {
            ++state->stats.dropped_rate_limited;
            co_return;
        }
    }
    http::Request request;
    request.method = "POST";
    request.url = state->settings.dsn.envelope_url();
    request.headers = {{"X-Sentry-Auth", state->settings.dsn.auth_header(state->settings.client)},
                       {"User-Agent", state->settings.client}};
    request.content_type = "application/x-sentry-envelope";
    request.body = envelope.serialize(rfc3339(std::chrono::system_clock::now()));
    request.timeout = state->settings.timings.request_timeout;

    try {
        const http::Response response = co_await http::send(std::move(request));
        record_answer(state, response);
    } catch (...) {
        const auto error = std::current_exception();
        if (is_cancellation(error)) throw;
        record_outcome(state, false, log::error_report(error));
    }
}

// Posts the queue in order, one envelope at a time, and ends when it is empty.
task<void> send_queue(StatePtr state) {
    while (auto envelope = next_envelope(state)) co_await deliver(state, std::move(*envelope));
}

void start_sender(const StatePtr& state) {
    // Posted on the loop's own executor, never started in place: started inside the
    // capturing call, the first post would run under the caller's trace and show up
    // as a span of the caller's transaction.
    asio::post(untraced(state->executor), [state] {
        auto sender = spawn(untraced(state->executor), send_queue(state), [state](std::exception_ptr error) {
            std::vector<asio::steady_timer*> waiters;
            {
                std::lock_guard lock(state->mutex);
                // A normal end cleared the flag already; a new sender may have set it since.
                if (error) state->sending = false;
                waiters = state->idle_waiters;
            }
            for (auto* waiter : waiters) waiter->cancel();
        });
        std::lock_guard lock(state->mutex);
        state->sender = std::move(sender);
    });
}

// Waits on a timer of its own that the sender's end cancels.
task<void> wait_until_idle(StatePtr state) {
    asio::steady_timer wake(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    {
        std::lock_guard lock(state->mutex);
        state->idle_waiters.push_back(&wake);
    }
    struct Unregister {
        TransportState* state;
        asio::steady_timer* timer;
        ~Unregister() {
            std::lock_guard lock(state->mutex);
            std::erase(state->idle_waiters, timer);
        }
    } unregister{state.get(), &wake};
    while (!state->is_idle()) co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

Transport::Transport(asio::any_io_executor executor, TransportSettings settings)
    : state_(std::make_shared<TransportState>(std::move(executor), std::move(settings))) {}

Transport::~Transport() {
    // No call into the loop here: it may be gone already at process exit. A running
    // sender finishes its post (bounded by the request time-out) and finds nothing more.
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->stats.dropped_closed += state_->queue.size();
    state_->queue.clear();
}

bool Transport::enqueue(Envelope envelope) {
    bool start = false;
    bool queued = false;
    bool first_overflow = false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) {
            ++state_->stats.dropped_closed;
            return false;
        }
        if (state_->limits.is_limited(envelope.category, state_->settings.clock())) {
            ++state_->stats.dropped_rate_limited;
            return false;
        }
        if (state_->queue.size() >= state_->settings.queue_capacity) {
            ++state_->stats.dropped_queue_full;
            first_overflow = !state_->overflowing;
            state_->overflowing = true;
        } else {
            state_->overflowing = false;
            state_->queue.push_back(std::move(envelope));
            state_->stats.queue_high_water = std::max(state_->stats.queue_high_water, state_->queue.size());
            queued = true;
            start = !state_->sending;
            state_->sending = true;
        }
    }
    if (first_overflow)
        log_internal(log::Level::warning,
                     fmt::format("Sentry queue full ({} envelopes), dropping new ones until it drains",
                                 state_->settings.queue_capacity));
    if (start) start_sender(state_);
    return queued;
}

task<bool> Transport::flush(std::chrono::milliseconds timeout) {
    using namespace asio::experimental::awaitable_operators;
    auto state = state_;
    if (state->is_idle()) co_return true;
    asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
    co_await (wait_until_idle(state) || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return state->is_idle();
}

task<bool> Transport::close(std::chrono::milliseconds timeout) {
    auto state = state_;
    const bool drained = co_await flush(timeout);
    TaskHandle sender;
    {
        std::lock_guard lock(state->mutex);
        state->closed = true;
        state->stats.dropped_closed += state->queue.size();
        state->queue.clear();
        sender = state->sender;
    }
    sender.cancel();
    co_return drained;
}

TransportStats Transport::stats() const {
    std::lock_guard lock(state_->mutex);
    return state_->stats;
}

}  // namespace ostrelle::shared::sentry
