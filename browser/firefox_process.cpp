// Launching Firefox on a profile, reading its BiDi address, watching and ending it.
#include "browser/firefox_process.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <regex>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>

#include "browser/driver.hpp"
#include "runtime/child_process.hpp"
#include "runtime/text.hpp"

extern char** environ;

namespace ostrelle::browser {

namespace {

constexpr std::size_t STDERR_TAIL = 4000;  // kept for the error text of a failed launch

// What Firefox needs of our environment: where it runs (display, home, temporary and
// desktop folders, proxies), its language, and its own variables. Nothing else passes,
// so the keys and tokens of the agent that starts it never reach the browser's
// processes, whose environment every page-facing content process inherits.
bool firefox_needs(std::string_view name) {
    static constexpr std::array<std::string_view, 16> NAMES = {
        "PATH",   "HOME",     "USER",   "LOGNAME", "SHELL",           "TZ",
        "TMPDIR", "DISPLAY",  "XAUTHORITY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
        "LANG",   "LANGUAGE", "FONTCONFIG_FILE", "FONTCONFIG_PATH", "NO_AT_BRIDGE"};
    static constexpr std::array<std::string_view, 4> PREFIXES = {"LC_", "XDG_", "MOZ_", "GTK_"};
    static constexpr std::array<std::string_view, 4> PROXIES = {"http_proxy", "https_proxy", "no_proxy", "all_proxy"};
    if (std::find(NAMES.begin(), NAMES.end(), name) != NAMES.end()) return true;
    for (const auto prefix : PREFIXES) {
        if (name.starts_with(prefix)) return true;
    }
    const std::string lower = text::to_lower_ascii(name);
    return std::find(PROXIES.begin(), PROXIES.end(), lower) != PROXIES.end();
}

// The part of our environment Firefox needs, with the launch's own variables over it.
std::vector<std::string> build_environment(const FirefoxProcess::Options& options) {
    auto overrides = options.environment;
    for (const auto& [name, value] : overrides) {
        if (name.empty() || name.find('=') != std::string::npos) {
            throw DriverError(fmt::format("\"{}\" cannot be the name of an environment variable for Firefox", name));
        }
    }
    overrides["MOZ_CRASHREPORTER_DISABLE"] = "1";
    overrides.erase("MOZ_HEADLESS");
    if (options.headless) overrides["MOZ_HEADLESS"] = "1";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        const std::string name(entry.substr(0, entry.find('=')));
        if (!firefox_needs(name) || name == "MOZ_HEADLESS" || overrides.contains(name)) continue;
        env.emplace_back(entry);
    }
    for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
    return env;
}

// Tied to us: a process group of its own, and ended by the kernel when we end.
pid_t spawn(const FirefoxProcess::Options& options, int stderr_fd) {
    process::ChildProgram program;
    program.executable = options.executable.string();
    program.arguments = {program.executable, "--no-remote", "--profile", options.profile_dir.string(),
                      "--remote-debugging-port=0"};
    if (options.headless) program.arguments.emplace_back("--headless");
    program.environment = build_environment(options);
    program.stderr_fd = stderr_fd;
    try {
        return process::spawn_tied(program);
    } catch (const process::ChildProcessError& e) {
        throw DriverError(fmt::format("Cannot start Firefox ({}): {}", program.executable, e.what()));
    }
}

}  // namespace

FirefoxProcess::FirefoxProcess(asio::any_io_executor executor, std::filesystem::path executable, pid_t pid,
                               int stderr_fd, int pid_fd)
    : executable_(std::move(executable)), pid_(pid), stderr_(executor, stderr_fd), exit_watch_(executor, pid_fd) {}

FirefoxProcess::~FirefoxProcess() { kill(); }

task<std::shared_ptr<FirefoxProcess>> FirefoxProcess::launch(Options options) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw DriverError(fmt::format("Cannot create a pipe for Firefox: {}", std::strerror(errno)));
    }
    pid_t pid = -1;
    try {
        pid = spawn(options, pipe_fds[1]);
    } catch (...) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        throw;
    }
    ::close(pipe_fds[1]);
    const int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pid_fd < 0) {
        const int error = errno;
        process::kill_group(pid);
        ::close(pipe_fds[0]);
        throw DriverError(fmt::format("Cannot watch the Firefox process: {}", std::strerror(error)));
    }
    auto process = std::shared_ptr<FirefoxProcess>(
        new FirefoxProcess(co_await asio::this_coro::executor, options.executable, pid, pipe_fds[0], pid_fd));
    asio::co_spawn(process->exit_watch_.get_executor(), process->watch_exit(), asio::detached);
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
            fail_launch(*timed_out, timeout);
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

void FirefoxProcess::fail_launch(bool timed_out, std::chrono::milliseconds timeout) {
    kill();
    const auto reason = timed_out ? fmt::format("did not open its WebDriver BiDi port within {} ms", timeout.count())
                                  : fmt::format("ended ({}) before opening its WebDriver BiDi port", exit_description());
    const auto output = stderr_tail_.empty() ? std::string("(none)") : stderr_tail_;
    throw DriverError(fmt::format("Firefox ({}) {}. Its last output:\n{}", executable_.string(), reason, output));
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

// Learns of the exit at once, whether Firefox was asked to quit, crashed or was killed,
// so that nothing waits for an answer from a browser that is gone.
task<void> FirefoxProcess::watch_exit() {
    auto self = shared_from_this();
    boost::system::error_code ec;
    co_await exit_watch_.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    kill();  // reaps it, and ends what it left behind
    exit_signal_.notify_all();
    if (on_exit_) on_exit_();
}

task<void> FirefoxProcess::wait_exit(std::chrono::milliseconds timeout) {
    auto self = shared_from_this();
    const auto deadline = steady_clock::now() + timeout;
    while (!exited_) {
        const bool notified = co_await exit_signal_.wait_until(deadline);
        if (!notified) kill();
    }
}

void FirefoxProcess::kill() {
    if (exited_) return;
    exit_status_ = process::kill_group(pid_);
    exited_ = true;
    boost::system::error_code ignored;
    exit_watch_.close(ignored);
}

std::string FirefoxProcess::exit_description() const {
    if (!exited_) return {};
    return process::describe_exit(exit_status_);
}

}  // namespace ostrelle::browser
