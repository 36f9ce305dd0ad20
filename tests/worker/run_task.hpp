#pragma once
// Runs one task to its end on a loop of its own and gives its result or failure. The
// task gets a cancellation slot, as every task of the worker has. The loop stops when
// the task ends, so long-lived tasks beside it (the agent channel) wait for the next run.
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/async.hpp"

namespace ostrelle::bid_worker::testing {

template <class T>
T run_task(asio::io_context& loop, task<T> body) {
    std::exception_ptr failure;
    std::optional<T> result;
    asio::cancellation_signal cancel;
    asio::co_spawn(loop, std::move(body),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, T value) {
                       failure = error;
                       if (!error) result = std::move(value);
                       loop.stop();
                   }));
    loop.restart();
    loop.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

inline void run_task(asio::io_context& loop, task<void> body) {
    std::exception_ptr failure;
    asio::cancellation_signal cancel;
    asio::co_spawn(loop, std::move(body),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error) {
                       failure = error;
                       loop.stop();
                   }));
    loop.restart();
    loop.run();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ostrelle::bid_worker::testing
