// Tied children forked by one lasting thread, and the end of their process groups.
#include "runtime/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <queue>
#include <thread>

#include <fmt/format.h>

namespace ostrelle::process {

namespace {

// Runs jobs on one thread that lives until the process ends. It blocks every signal,
// so the process's signals go to the threads that wait for them.
class LastingThread {
public:
    static LastingThread& instance() {
        // Never destroyed: the thread must outlive every child it forked.
        static auto* thread = new LastingThread;
        return *thread;
    }

    template <class Result>
    Result run(std::function<Result()> job) {
        // std::function needs a copyable callable and a packaged_task can only be moved, so the
        // queue gets a reference to this local one. The caller waits in get(), which also rethrows
        // what the job threw; a job that called run itself would wait for its own thread forever.
        std::packaged_task<Result()> packaged(std::move(job));
        auto result = packaged.get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.push([&packaged] { packaged(); });
        }
        ready_.notify_one();
        return result.get();
    }

private:
    LastingThread() {
        sigset_t all;
        sigfillset(&all);
        sigset_t previous;
        // A new thread inherits its creator's mask, so signals are blocked before it starts and
        // the caller's mask is put back after.
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        std::thread([this] { serve(); }).detach();
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    [[noreturn]] void serve() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop();
            }
            // Run with the mutex released, so other threads can queue jobs meanwhile.
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::queue<std::function<void()>> jobs_;
};

// The pointers lead into items, which must outlive the result unchanged; the closing null is where
// execve stops reading.
std::vector<char*> c_strings(std::vector<std::string>& items) {
    std::vector<char*> out;
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Tells the parent errno through report_fd and ends the child.
[[noreturn]] void fail_in_child(int report_fd) {
    const int error = errno;
    (void)!::write(report_fd, &error, sizeof error);
    ::_exit(127);
}

// What the child does between fork and exec, as plain values: only system calls may
// run there.
struct ChildSetup {
    const char* executable;
    char* const* argv;
    char* const* envp;
    int stdout_fd;
    int stderr_fd;
    const char* directory;  // nullptr: stay where we are
    pid_t parent;
    int report_fd;  // closed by a successful exec
};

[[noreturn]] void become_child(const ChildSetup& setup) {
    auto fail = [&setup] { fail_in_child(setup.report_fd); };
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    // The parent may have ended before the signal was set.
    if (::getppid() != setup.parent) ::_exit(127);
    // Done before exec closes the report pipe, so the group exists by the time the parent gives
    // out the pid and a kill of -pid reaches it.
    if (::setpgid(0, 0) != 0) fail();
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_in < 0 || null_out < 0) fail();
    const int out = setup.stdout_fd >= 0 ? setup.stdout_fd : null_out;
    const int err = setup.stderr_fd >= 0 ? setup.stderr_fd : null_out;
    // dup2 leaves close-on-exec off on its copies, so 0, 1 and 2 survive the exec while the
    // /dev/null originals close.
    if (::dup2(null_in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) fail();
    if (setup.directory && ::chdir(setup.directory) != 0) fail();
    // Exec keeps ignored signals ignored and keeps the signal mask, which here is the lasting
    // thread's with everything blocked; both are reset for the new program.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(setup.executable, setup.argv, setup.envp);
    fail_in_child(setup.report_fd);
}

pid_t fork_child(const ChildProgram& program) {
    auto arguments = program.arguments;
    auto environment = program.environment;
    const auto argv = c_strings(arguments);
    const auto envp = c_strings(environment);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        throw ChildProcessError(fmt::format("no pipe to watch its start: {}", std::strerror(errno)));
    }
    // Everything the child needs is allocated before the fork: another thread may hold the heap's
    // lock at that moment, and in the child nobody would release it.
    const ChildSetup setup{program.executable.c_str(),
                           argv.data(),
                           envp.data(),
                           program.stdout_fd,
                           program.stderr_fd,
                           program.directory.empty() ? nullptr : program.directory.c_str(),
                           ::getpid(),
                           report[1]};
    const pid_t pid = ::fork();
    if (pid == 0) become_child(setup);
    // Kept now, since close may overwrite errno.
    const int fork_error = errno;
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        throw ChildProcessError(fmt::format("cannot fork: {}", std::strerror(fork_error)));
    }
    int child_error = 0;
    ssize_t got;
    // Waits until the child execs or fails. A successful exec closes the last write end and read
    // gives 0; a missing executable gives the bytes of ENOENT. Were report[1] still open here, the
    // end of the pipe would never come.
    do got = ::read(report[0], &child_error, sizeof child_error);
    while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got > 0) {
        ::waitpid(pid, nullptr, 0);
        throw ChildProcessError(std::strerror(child_error));
    }
    return pid;
}

}  // namespace

pid_t spawn_tied(const ChildProgram& program) {
    return LastingThread::instance().run<pid_t>([&program] { return fork_child(program); });
}

std::optional<std::filesystem::path> find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    // With PATH "/usr/bin:/bin" the first colon is at 8: /usr/bin is tried, 9 characters go, and
    // "/bin" is left as the last entry, where find gives npos.
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::filesystem::path candidate = std::filesystem::path(std::string(rest.substr(0, colon))) / name;
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

WaitStatus reap(pid_t child) {
    int status = 0;
    pid_t waited;
    do waited = ::waitpid(child, &status, 0);
    while (waited < 0 && errno == EINTR);
    if (waited != child) return std::nullopt;
    return status;
}

bool ends_within(pid_t child, std::chrono::milliseconds timeout) {
    // A pidfd turns readable when its process ends, which poll can wait for with a limit and
    // without reaping.
    const int watch = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (watch < 0) return true;  // already reaped: nothing left to wait for
    pollfd ready{watch, POLLIN, 0};
    int polled;
    do polled = ::poll(&ready, 1, static_cast<int>(timeout.count()));
    while (polled < 0 && errno == EINTR);
    ::close(watch);
    return polled > 0;
}

WaitStatus kill_group(pid_t leader) {
    ::kill(-leader, SIGKILL);
    return reap(leader);
}

WaitStatus stop_group(pid_t leader, std::chrono::milliseconds grace) {
    ::kill(-leader, SIGTERM);
    // The result does not matter, but the leader is left unreaped, so its pid cannot be reused
    // before kill_group signals the group.
    ends_within(leader, grace);
    // Whether the leader heeded or not, what it started may stay behind it.
    return kill_group(leader);
}

// waitpid gives 0 while the child runs and -1 once it has been reaped, so after one true answer
// the next call says false.
bool has_ended(pid_t child) { return ::waitpid(child, nullptr, WNOHANG) == child; }

std::string describe_exit(const WaitStatus& status) {
    if (!status) return "exit status unknown";
    // On Linux a raw status of 256 reads as exit status 1, and a raw 9 as killed by signal 9.
    if (WIFEXITED(*status)) return fmt::format("exit status {}", WEXITSTATUS(*status));
    if (WIFSIGNALED(*status)) return fmt::format("killed by signal {}, {}", WTERMSIG(*status), ::strsignal(WTERMSIG(*status)));
    return "ended";
}

}  // namespace ostrelle::process
