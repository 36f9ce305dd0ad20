#pragma once
// Drives an event loop from the calling thread until one task ends: for programs
// and tests that own their loop and call coroutines one at a time.
#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/async.hpp"

namespace ostrelle {

// Gives the task's result or rethrows its failure. Other work on the loop (a
// driver's reader, a server) runs meanwhile and stays in place for the next call.
template <class T>
T run_until_done(asio::io_context& io, task<T> work) {
    auto done = asio::co_spawn(io, std::move(work), asio::use_future);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (io.stopped()) io.restart();
        io.run_one();
    }
    return done.get();
}

}  // namespace ostrelle
