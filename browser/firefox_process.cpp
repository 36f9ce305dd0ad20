#include "browser/firefox_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <regex>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>

#include "browser/driver.hpp"

extern char** environ;

namespace ostrelle::browser {

namespace {

constexpr std::size_t STDERR_TAIL = 4000;  // kept for the error text of a failed launch

std::vector<std::string> build_environment(bool headless) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with("MOZ_HEADLESS=")) continue;
        env.emplace_back(entry);
    }
    if (headless) env.emplace_back("MOZ_HEADLESS=1");
    env.emplace_back("MOZ_CRASHREPORTER_DISABLE=1");
    return env;
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
    std::vector<char*> out;
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

FirefoxProcess::FirefoxProcess(asio::any_io_executor executor, pid_t pid, int stderr_fd, int pid_fd)
    : pid_(pid), stderr_(executor, stderr_fd), exit_watch_(executor, pid_fd) {}

FirefoxProcess::~FirefoxProcess() { kill(); }

task<std::shared_ptr<FirefoxProcess>> FirefoxProcess::launch(Options options) {
    std::vector<std::string> args = {options.executable.string(), "--no-remote", "--profile",
                                      options.profile_dir.string(), "--remote-debugging-port=0"};
    if (options.headless) args.emplace_back("--headless");
    auto env = build_environment(options.headless);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw DriverError(fmt::format("Cannot create a pipe for Firefox: {}", std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    pid_t pid = -1;
    auto argv = c_strings(args);
    auto envp = c_strings(env);
    const int rc = ::posix_spawn(&pid, options.executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        throw DriverError(fmt::format("Cannot start Firefox ({}): {}", options.executable.string(), std::strerror(rc)));
    }
    const int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pid_fd < 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(pipe_fds[0]);
        throw DriverError(fmt::format("Cannot watch the Firefox process: {}", std::strerror(errno)));
    }
    auto process = std::shared_ptr<FirefoxProcess>(
        new FirefoxProcess(co_await asio::this_coro::executor, pid, pipe_fds[0], pid_fd));
    co_await process->read_address(options.launch_timeout);
    asio::co_spawn(process->stderr_.get_executor(), process->drain_stderr(), asio::detached);
    co_return process;
}

task<void> FirefoxProcess::read_address(std::chrono::milliseconds timeout) {
    static const std::regex address(R"(WebDriver BiDi listening on ws://[^:\s]+:(\d+))");
    asio::steady_timer deadline(stderr_.get_executor(), timeout);
    auto timed_out = std::make_shared<bool>(false);
    deadline.async_wait([self = shared_from_this(), timed_out](boost::system::error_code ec) {
        if (!ec) {
            *timed_out = true;
            self->stderr_.cancel();
        }
    });
    std::string pending;
    std::array<char, 4096> chunk;
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = co_await stderr_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            deadline.cancel();
            kill();
            const auto reason = *timed_out ? fmt::format("did not open its WebDriver BiDi port within {} ms", timeout.count())
                                          : std::string("exited before opening its WebDriver BiDi port");
            throw DriverError(fmt::format("Firefox {}. Its last output:\n{}", reason, stderr_tail_));
        }
        pending.append(chunk.data(), n);
        stderr_tail_.append(chunk.data(), n);
        if (stderr_tail_.size() > STDERR_TAIL) stderr_tail_.erase(0, stderr_tail_.size() - STDERR_TAIL);
        std::smatch match;
        if (std::regex_search(pending, match, address)) {
            port_ = static_cast<unsigned short>(std::stoi(match[1].str()));
            deadline.cancel();
            co_return;
        }
        if (const auto last_line = pending.rfind('\n'); last_line != std::string::npos) pending.erase(0, last_line + 1);
    }
}

// Firefox writes to stderr for its whole life; a full pipe would stall it.
task<void> FirefoxProcess::drain_stderr() {
    auto self = shared_from_this();
    std::array<char, 4096> chunk;
    for (;;) {
        boost::system::error_code ec;
        co_await stderr_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

task<void> FirefoxProcess::wait_exit(std::chrono::milliseconds timeout) {
    auto self = shared_from_this();
    if (exited_) co_return;
    asio::steady_timer deadline(exit_watch_.get_executor(), timeout);
    deadline.async_wait([self](boost::system::error_code ec) {
        if (!ec) self->exit_watch_.cancel();
    });
    boost::system::error_code ec;
    co_await exit_watch_.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    deadline.cancel();
    if (ec) kill();
    else reap();
}

void FirefoxProcess::kill() {
    if (exited_) return;
    ::kill(pid_, SIGKILL);
    reap();
}

void FirefoxProcess::reap() {
    if (exited_) return;
    if (::waitpid(pid_, nullptr, 0) == pid_) exited_ = true;
    boost::system::error_code ignored;
    if (exited_) {
        exit_watch_.close(ignored);
        stderr_.close(ignored);
    }
}

}  // namespace ostrelle::browser
