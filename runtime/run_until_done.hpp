#pragma once
// Drives an event loop from the calling thread until one task ends: for programs
// and tests that own their loop and call coroutines one at a time.
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "runtime/async.hpp"

namespace ostrelle {

// Gives the task's result or rethrows its failure. Other work on the loop (a
// driver's reader, a server) runs meanwhile and stays in place for the next call.
// With a limit, a task still running after it throws std::runtime_error, so that a
// hang fails a test instead of holding it; the task stays on the loop.
inline void run_until_done(asio::io_context& io, task<void> work, std::optional<steady_clock::duration> limit = {}) {
    // Shared with the completion handler, which outlives this call when the limit passes.
    struct Outcome {
        bool done = false;
        std::exception_ptr failure;
    };
    auto outcome = std::make_shared<Outcome>();
    asio::co_spawn(io, std::move(work), [outcome](std::exception_ptr error) {
        outcome->failure = error;
        outcome->done = true;
    });
    const auto give_up = limit ? steady_clock::now() + *limit : steady_clock::time_point::max();
    while (!outcome->done && steady_clock::now() < give_up) {
        if (io.stopped()) io.restart();
        if (limit) {
            io.run_one_until(give_up);
        } else {
            io.run_one();
        }
    }
    if (!outcome->done) {
        throw std::runtime_error(fmt::format("The task did not end within {} ms",
                                             std::chrono::duration_cast<std::chrono::milliseconds>(*limit).count()));
    }
    if (outcome->failure) std::rethrow_exception(outcome->failure);
}

// T need not be default-constructible (an element handle, say).
template <class T>
T run_until_done(asio::io_context& io, task<T> work, std::optional<steady_clock::duration> limit = {}) {
    auto result = std::make_shared<std::optional<T>>();
    run_until_done(
        io,
        [](task<T> inner, std::shared_ptr<std::optional<T>> out) -> task<void> { out->emplace(co_await std::move(inner)); }(
            std::move(work), result),
        limit);
    return std::move(**result);
}

}  // namespace ostrelle
