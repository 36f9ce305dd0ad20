#pragma once
// Runs driver tasks to completion on a test's own event loop. The loop keeps the
// driver's reader task between calls, so one Firefox can serve many tests.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/async.hpp"
#include "runtime/run_until_done.hpp"

namespace ostrelle::browser::testing {

class LoopRunner {
public:
    boost::asio::io_context& io() { return io_; }

    template <class T>
    T run(task<T> work) {
        return run_until_done(io_, std::move(work));
    }

private:
    boost::asio::io_context io_;
    // Keeps run_one() waiting for work between tasks instead of stopping the loop.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_ = boost::asio::make_work_guard(io_);
};

}  // namespace ostrelle::browser::testing
