// The worker killed outright (SIGKILL: the OOM killer, a stop budget that ran out):
// its Firefox must not outlive it and hold the profile against the next start.
#include <signal.h>

#include <algorithm>

#include "tests/faults/fault_fixture.hpp"

namespace ostrelle::faults {
namespace {

TEST_F(FaultTest, AWorkerKilledWhileItPollsLeavesNoFirefoxAndTheNextStartUsesTheProfile) {
    site->start();
    WorkerProcess worker;
    start_polling(worker, environment());
    const auto firefox = firefox_of(worker);
    ASSERT_FALSE(firefox.empty());

    worker.send_signal(SIGKILL);
    ASSERT_TRUE(worker.wait_for_exit(10s));
    EXPECT_TRUE(browser::testing::still_running([&] { return firefox_of(worker); }, 2s).empty())
        << "Firefox outlived the killed worker";
    for (const pid_t main_process : firefox) {
        EXPECT_TRUE(browser::testing::still_running([&] { return browser::testing::running_in_group(main_process); }, 2s)
                        .empty())
            << "processes of Firefox's group outlived the killed worker";
    }
    // The kernel ended it: Firefox's main process outlived the worker, passed to the test
    // process and was killed by its parent-death signal.
    const auto left = testing::leaders_left_behind();
    ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
    EXPECT_NE(std::find(firefox.begin(), firefox.end(), left[0].pid), firefox.end());
    EXPECT_EQ(left[0].how, "killed by signal 9, Killed");

    start_polling(worker, environment());
    expect_orderly_stop(worker);
}

}  // namespace
}  // namespace ostrelle::faults
