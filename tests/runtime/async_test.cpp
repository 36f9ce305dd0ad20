// Tests of the coroutine helpers.
#include "runtime/async.hpp"
#include "runtime/failure.hpp"

#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include "run_loop.hpp"

namespace ostrelle {
namespace {

using ostrelle::testing::run_loop;

// Drives the coroutine helpers on a real event loop and checks how tasks end: with a value, their
// own error, a time-out or a cancellation. Tasks make progress only while the loop runs, so the
// tests set everything up first, run the loop, and then read plain local variables. Hour-long
// waits stand for a pause that must be cut short or a limit that must not be reached.
task<int> answer_after(milliseconds delay, int value) {
    co_await sleep_for(delay);
    co_return value;
}

TEST(Failure, IsToldByItsKindOrABaseOfIt) {
    const auto timeout = std::make_exception_ptr(TimeoutError("the answer"));
    EXPECT_TRUE(failure_is<TimeoutError>(timeout));
    // Passes through the second type: a TimeoutError is a runtime_error but not an
    // invalid_argument, as the next check shows.
    EXPECT_TRUE((failure_is<std::invalid_argument, std::runtime_error>(timeout)));
    EXPECT_FALSE(failure_is<std::invalid_argument>(timeout));
    // A null exception pointer means no failure, so it matches no kind, not even std::exception.
    EXPECT_FALSE(failure_is<std::exception>(std::exception_ptr()));
    const auto* read = failure_as<TimeoutError>(timeout);
    ASSERT_NE(read, nullptr);
    EXPECT_STREQ(read->what(), "the answer");
    EXPECT_TRUE(is_cancellation(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted))));
    // This too is a system_error, so the error code decides and not the exception's type.
    EXPECT_FALSE(is_cancellation(std::make_exception_ptr(boost::system::system_error(asio::error::timed_out))));
}

TEST(SleepFor, CancellationEndsThePauseAsOperationAborted) {
    asio::io_context io;
    std::exception_ptr outcome;
    bool ended = false;
    auto started = steady_clock::now();
    auto handle = spawn(io.get_executor(), sleep_for(std::chrono::hours(1)), [&](std::exception_ptr e) {
        outcome = e;
        ended = true;
    });
    // Posted, so that the cancel happens inside io.run() and not before the loop starts.
    asio::post(io, [&] { handle.cancel(); });
    io.run();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(is_cancellation(outcome));
    EXPECT_TRUE(handle.done());
    EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(WithTimeout, GivesTheResultWhenTheOperationFinishesFirst) {
    auto value = run_loop([](asio::io_context&) { return with_timeout(answer_after(milliseconds(0), 7), std::chrono::hours(1), "answer"); });
    EXPECT_EQ(value, 7);
}

TEST(WithTimeout, RaisesTimeoutErrorAndCancelsTheOperation) {
    bool finished = false;
    // The coroutine reaches finished through this closure, so the closure is a named local that
    // outlives the run.
    auto slow = [&]() -> task<void> {
        co_await sleep_for(std::chrono::hours(1));
        finished = true;
    };
    try {
        run_loop([&](asio::io_context&) { return with_timeout(slow(), milliseconds(10), "waiting for the page"); });
        FAIL() << "no TimeoutError";
    } catch (const TimeoutError& e) {
        EXPECT_STREQ(e.what(), "waiting for the page");
    }
    EXPECT_FALSE(finished);
}

TEST(WithTimeout, PassesTheOperationsOwnFailureThrough) {
    auto failing = []() -> task<int> {
        co_await sleep_for(milliseconds(0));
        throw std::invalid_argument("bad input");
    };
    EXPECT_THROW(run_loop([&](asio::io_context&) { return with_timeout(failing(), std::chrono::hours(1), "x"); }),
                 std::invalid_argument);
}

TEST(Spawn, OnEndLearnsHowTheTaskEnded) {
    struct Case {
        const char* name;
        std::function<task<void>()> body;
        bool failed;
        bool cancelled;
    };
    const std::vector<Case> cases{
        {"returned", []() -> task<void> { co_await sleep_for(milliseconds(0)); }, false, false},
        {"failed", []() -> task<void> {
             co_await sleep_for(milliseconds(0));
             throw std::runtime_error("boom");
         }, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        std::exception_ptr outcome;
        int calls = 0;
        auto handle = spawn(io.get_executor(), c.body(), [&](std::exception_ptr e) {
            outcome = e;
            ++calls;
        });
        // Even a zero sleep needs the loop to resume it, so the task cannot have ended yet.
        EXPECT_FALSE(handle.done());
        io.run();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(outcome != nullptr, c.failed);
        EXPECT_FALSE(is_cancellation(outcome));
        EXPECT_TRUE(handle.done());
        handle.cancel();  // after the end: no effect
        EXPECT_EQ(calls, 1);
    }
}

TEST(Spawn, DroppingTheHandleDoesNotCancel) {
    asio::io_context io;
    bool finished = false;
    // The flag is passed as an argument, not captured: the lambda is a temporary that is gone
    // before io.run() resumes the body, while the coroutine's own frame keeps its parameters.
    spawn(io.get_executor(), [](bool& finished) -> task<void> {
        co_await sleep_for(milliseconds(5));
        finished = true;
    }(finished));
    io.run();
    EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace ostrelle
