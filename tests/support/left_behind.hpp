#pragma once
// What outlives a program the test runs. A program that ends its children before it
// ends itself leaves nothing; one that ends first leaves them to the kernel's
// parent-death signal, which kills them a moment later, too soon for a test that only
// looks for running processes to tell the two apart. With the test process a child
// subreaper, such a child passes to the test instead of to init, and the test reads how
// it ended.
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/child_process.hpp"
#include "tests/browser/process_probe.hpp"

namespace ostrelle::testing {

// From the call on, what outlives a child of the test becomes the test's child. Fails
// the test when it cannot be set.
inline void adopt_what_children_leave() {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << std::strerror(errno);
}

// A process that leads a group of its own (as our programs start Firefox and the log-in
// screen's programs) and outlived the program that started it, and how it ended:
// "killed by signal 9, Killed" (the parent-death signal), "exit status N", "still
// running" (killed by the test 10 s on).
struct LeftBehind {
    pid_t pid = 0;
    std::string name;
    std::string how;
};

inline void PrintTo(const LeftBehind& left, std::ostream* out) {
    *out << left.name << " (pid " << left.pid << ") " << left.how;
}

// The group leaders that passed to the test; waits for them, so each is told once.
// Meaningful after adopt_what_children_leave() and once the program that started them
// has been waited for. The members of their groups pass too when their leader ends
// before them; they are not counted.
inline std::vector<LeftBehind> leaders_left_behind() {
    std::vector<LeftBehind> left;
    for (const pid_t pid : browser::testing::all_pids()) {
        browser::testing::ProcessState state;
        if (!browser::testing::read_process_state(pid, state) || state.parent != ::getpid() || state.group != pid) continue;
        LeftBehind found{pid, "", ""};
        std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> found.name;
        if (process::ends_within(pid, std::chrono::seconds(10))) {
            found.how = process::describe_exit(process::reap(pid));
        } else {
            process::kill_group(pid);
            found.how = "still running";
        }
        left.push_back(found);
    }
    return left;
}

}  // namespace ostrelle::testing
