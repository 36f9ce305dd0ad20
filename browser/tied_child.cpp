// Children forked by one lasting thread, with SIGKILL as their parent-death signal.
#include "browser/tied_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <queue>
#include <thread>

#include <fmt/format.h>

#include "browser/driver.hpp"

namespace ostrelle::browser {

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

    // Blocks the caller until the job has run. What the job throws is rethrown by get(), which is
    // how fork_child's DriverError reaches the caller of spawn_tied_child. A job must not call run
    // itself: the one thread would wait for itself.
    template <class Result>
    Result run(std::function<Result()> job) {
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
        // A new thread inherits its creator's mask, so all signals are blocked before it starts
        // and the creator's own mask is put back afterwards.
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
            // Run outside the lock, so that other callers can queue jobs meanwhile.
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::queue<std::function<void()>> jobs_;
};

// The pointers lead into the items, which must stay alive and unchanged while the result is used.
// The closing null is the end mark execve expects.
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

// In the child, between fork and exec: system calls only. Reports a failure through
// report_fd (closed by a successful exec).
[[noreturn]] void become_child(const char* executable, char* const* argv, char* const* envp, int stderr_fd,
                               pid_t parent, int report_fd) {
    auto fail = [report_fd] { fail_in_child(report_fd); };
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    // The parent may have ended before the signal was set.
    if (::getppid() != parent) ::_exit(127);
    // In a process group of its own, the child does not get the terminal's Ctrl-C meant for ours.
    if (::setpgid(0, 0) != 0) fail();
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_in < 0 || null_out < 0) fail();
    if (::dup2(null_in, 0) < 0 || ::dup2(null_out, 1) < 0 || ::dup2(stderr_fd, 2) < 0) fail();
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, nullptr);
    // The mask survives both fork and exec. The forking thread blocks every signal, so without
    // this the program would start deaf to SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(executable, argv, envp);
    fail_in_child(report_fd);
}

// The argument and environment arrays are built before the fork: another thread may hold the
// allocator's lock at that moment, and the child could then hang on its first allocation.
pid_t fork_child(const ChildProgram& program) {
    auto arguments = program.arguments;
    auto environment = program.environment;
    const auto argv = c_strings(arguments);
    const auto envp = c_strings(environment);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        throw DriverError(fmt::format("no pipe to watch its start: {}", std::strerror(errno)));
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) become_child(program.executable.c_str(), argv.data(), envp.data(), program.stderr_fd, parent, report[1]);
    // Kept before close can change errno. The parent's write end must be closed too, or the read
    // below would never see the end of the pipe after a successful exec.
    const int fork_error = errno;
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        throw DriverError(fmt::format("cannot fork: {}", std::strerror(fork_error)));
    }
    int child_error = 0;
    ssize_t got;
    do got = ::read(report[0], &child_error, sizeof child_error);
    while (got < 0 && errno == EINTR);
    ::close(report[0]);
    // Bytes mean a step before or in exec failed: errno 2 arrives as "No such file or directory".
    // The child is reaped here, as the caller gets no pid to wait for. A read of 0 means the pipe
    // closed without a report.
    if (got > 0) {
        ::waitpid(pid, nullptr, 0);
        throw DriverError(std::strerror(child_error));
    }
    return pid;
}

}  // namespace

std::optional<std::filesystem::path> find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        // With PATH "/a:/b", the first round tries /a/name and leaves "/b"; the second finds no
        // colon, takes the whole rest and ends the loop. An empty entry before a colon gives the
        // bare name, looked up in the current directory.
        const std::filesystem::path candidate = std::filesystem::path(std::string(rest.substr(0, colon))) / name;
        std::error_code ec;
        // With ec, a directory that cannot be read counts as no match instead of throwing.
        if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// Linux sends the parent-death signal when the forking thread ends, not only the process. Forked
// from a short-lived thread, the child would be killed with it. The reference to program holds
// because run waits for the job.
pid_t spawn_tied_child(const ChildProgram& program) {
    return LastingThread::instance().run<pid_t>([&program] { return fork_child(program); });
}

}  // namespace ostrelle::browser
