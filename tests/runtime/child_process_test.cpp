// Children tied to us in groups of their own: what they are given, how their groups
// end, and how an end is told.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/child_process.hpp"

namespace ostrelle::process {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A shell running script, its standard output on a pipe the test reads.
class ShellChild {
public:
    explicit ShellChild(const std::string& script, const std::filesystem::path& directory = {}) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
        ChildProgram program;
        program.executable = "/bin/sh";
        program.arguments = {"sh", "-c", script};
        program.environment = {"PATH=/usr/bin:/bin"};
        program.stdout_fd = ends[1];
        program.directory = directory;
        pid = spawn_tied(program);
        ::close(ends[1]);
        output_ = ends[0];
    }
    ~ShellChild() {
        ::close(output_);
        if (!ended) kill_group(pid);
    }

    // The next line the child wrote, without its line end.
    std::string line() {
        std::string text;
        char c;
        while (::read(output_, &c, 1) == 1 && c != '\n') text += c;
        return text;
    }

    pid_t pid;
    bool ended = false;

private:
    int output_;
};

TEST(ChildProcess, GetsItsOutputAndDirectoryAndAGroupOfItsOwn) {
    ShellChild child("pwd; ps -o pgid= -p $$", "/tmp");
    EXPECT_EQ(child.line(), "/tmp");
    EXPECT_EQ(std::stoi(child.line()), child.pid);
}

TEST(ChildProcess, AProgramThatCannotStartFailsWithTheReason) {
    ChildProgram program;
    program.executable = "/nonexistent/program";
    program.arguments = {"program"};
    try {
        spawn_tied(program);
        FAIL() << "it started";
    } catch (const ChildProcessError& error) {
        EXPECT_THAT(error.what(), HasSubstr("No such file or directory"));
    }
}

TEST(ChildProcess, KillingTheGroupEndsWhatTheLeaderStarted) {
    ShellChild child("sleep 60 & echo $!; wait");
    const pid_t started = std::stoi(child.line());
    EXPECT_EQ(describe_exit(kill_group(child.pid)), "killed by signal 9, Killed");
    child.ended = true;
    // Not our child: the wait still works, through its pidfd.
    EXPECT_TRUE(ends_within(started, 10s));
}

// A group that heeds the request ends by it; one that ignores it is ended after the
// grace time.
TEST(ChildProcess, StoppingAGroupAsksFirstThenEndsIt) {
    struct Case {
        const char* script;
        std::chrono::milliseconds grace;
        const char* end;
    };
    for (const Case c : {Case{"echo ready; exec sleep 60", 30s, "killed by signal 15, Terminated"},
                         Case{"trap '' TERM; echo ready; sleep 60; sleep 60", 300ms, "killed by signal 9, Killed"}}) {
        SCOPED_TRACE(c.script);
        ShellChild child(c.script);
        ASSERT_EQ(child.line(), "ready");
        EXPECT_EQ(describe_exit(stop_group(child.pid, c.grace)), c.end);
        child.ended = true;
    }
}

TEST(ChildProcess, AnEndIsToldInWords) {
    EXPECT_EQ(describe_exit(0), "exit status 0");
    EXPECT_EQ(describe_exit(3 << 8), "exit status 3");
    EXPECT_EQ(describe_exit(SIGKILL), "killed by signal 9, Killed");
    EXPECT_EQ(describe_exit(std::nullopt), "exit status unknown");
}

TEST(ChildProcess, ProgramsAreFoundOnThePath) {
    EXPECT_TRUE(find_on_path("sh"));
    EXPECT_FALSE(find_on_path("no-such-program-of-ours"));
}

}  // namespace
}  // namespace ostrelle::process
