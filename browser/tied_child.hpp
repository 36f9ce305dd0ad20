#pragma once
// Starting a program that cannot outlive this process: the kernel sends it SIGKILL
// when we end, however we end (SIGKILL, the OOM killer, a crash), so a Firefox of ours
// never keeps holding its profile after us.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrelle::browser {

struct ChildProgram {
    std::string executable;  // a path; not looked up in PATH
    std::vector<std::string> arguments;  // argv, the program's name first
    std::vector<std::string> environment;  // "NAME=value" entries, the whole environment
    int stderr_fd = 2;  // becomes the child's standard error; stdin and stdout are /dev/null
};

// Starts the child in a process group of its own (a kill of the group reaches all it
// starts, a terminal's Ctrl-C does not reach it), with SIGPIPE at its default and every
// signal unblocked, and gives its pid. Throws DriverError naming the program when it
// cannot be started.
//
// The parent-death signal follows the thread that forked, not the process: a child
// forked by a thread that then ends would be killed with it. So every child is forked
// by one thread kept for the life of the process, whichever thread asks.
pid_t spawn_tied_child(const ChildProgram& program);

// The first executable file of that name in the directories of PATH.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

}  // namespace ostrelle::browser
