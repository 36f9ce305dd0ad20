#pragma once
// Runs driver tasks to completion on a test's own event loop. The loop keeps the
// driver's reader task between calls, so one Firefox can serve many tests.
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/async.hpp"

namespace ostrelle::browser::testing {

class LoopRunner {
public:
    boost::asio::io_context& io() { return io_; }

    template <class T>
    T run(task<T> work) {
        std::optional<T> result;
        run([](task<T> inner, std::optional<T>& out) -> task<void> { out.emplace(co_await std::move(inner)); }(
            std::move(work), result));
        return std::move(*result);
    }

    void run(task<void> work) {
        bool done = false;
        std::exception_ptr failure;
        asio::co_spawn(io_, std::move(work), [&](std::exception_ptr e) {
            failure = e;
            done = true;
        });
        while (!done) io_.run_one();
        if (failure) std::rethrow_exception(failure);
    }

private:
    boost::asio::io_context io_;
    // Keeps run_one() waiting for work between tasks instead of stopping the loop.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_ = boost::asio::make_work_guard(io_);
};

}  // namespace ostrelle::browser::testing
