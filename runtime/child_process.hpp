#pragma once
// The programs we start and end: a child tied to this process (the kernel sends it
// SIGKILL when we end, however we end: SIGKILL, the OOM killer, a crash), in a process
// group of its own so that ending the group ends all it started; the end of such a
// group, at once or after a grace time; and how a process ended, in words.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrelle::process {

// A program that could not be started, or a group that could not be watched.
class ChildProcessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ChildProgram {
    std::string executable;  // a path; not looked up in PATH
    std::vector<std::string> arguments;  // argv, the program's name first
    std::vector<std::string> environment;  // "NAME=value" entries, the whole environment
    // Become the child's standard output and error (-1: /dev/null); its standard input
    // is /dev/null.
    int stdout_fd = -1;
    int stderr_fd = 2;
    std::filesystem::path directory;  // its working directory; empty: ours
};

// Starts the child in a process group of its own (a kill of the group reaches all it
// starts, a terminal's Ctrl-C does not reach it), with SIGPIPE at its default and every
// signal unblocked, and gives its pid. Throws ChildProcessError with the system's
// reason when it cannot be started (no such file, not executable, ...).
//
// The parent-death signal follows the thread that forked, not the process: a child
// forked by a thread that then ends would be killed with it. So every child is forked
// by one thread kept for the life of the process, whichever thread asks.
pid_t spawn_tied(const ChildProgram& program);

// The first executable file of that name in the directories of PATH.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

// A process of ours ends: its wait status (as waitpid gives it), or none when someone
// else reaped it.
using WaitStatus = std::optional<int>;

// Ends the group at once (SIGKILL) and reaps its leader. The leader's pid stays ours
// until it is reaped, so the group cannot be someone else's yet.
WaitStatus kill_group(pid_t leader);

// Asks the group to end (SIGTERM), waits up to grace for its leader, then ends the
// group at once; reaps the leader either way. Blocks the calling thread.
WaitStatus stop_group(pid_t leader, std::chrono::milliseconds grace);

// Whether a child has ended; one that has is reaped (its status is dropped).
bool has_ended(pid_t child);

// Waits up to timeout for a process to end (a child of ours or not), without reaping
// it; false while it still runs. One that is already gone counts as ended.
bool ends_within(pid_t child, std::chrono::milliseconds timeout);
// Waits for a child of ours to end and reaps it.
WaitStatus reap(pid_t child);

// "exit status 1", "killed by signal 9, Killed", "exit status unknown".
std::string describe_exit(const WaitStatus& status);

}  // namespace ostrelle::process
