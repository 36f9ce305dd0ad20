#pragma once
// One Firefox process started by us on a profile, with its WebDriver BiDi port. Firefox
// runs in a process group of its own, so that ending it ends everything it started, and
// the kernel ends it when our process ends (runtime/child_process.hpp).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "browser/event_signal.hpp"
#include "runtime/async.hpp"
#include "runtime/child_process.hpp"

namespace ostrelle::browser {

class FirefoxProcess : public std::enable_shared_from_this<FirefoxProcess> {
public:
    struct Options {
        std::filesystem::path executable;
        std::filesystem::path profile_dir;
        bool headless = true;
        std::chrono::milliseconds launch_timeout{30000};
        // Set over the part of our environment that Firefox inherits (display, home,
        // locale, temporary folder, proxies, MOZ_*; no other variable of ours).
        std::map<std::string, std::string> environment;
    };

    // Spawns Firefox and waits until it prints the address of its BiDi server.
    static task<std::shared_ptr<FirefoxProcess>> launch(Options options);
    ~FirefoxProcess();

    unsigned short bidi_port() const { return port_; }
    pid_t pid() const { return pid_; }
    bool exited() const { return exited_; }
    // How the process ended ("exit status 1", "killed by signal 9"); empty while it runs.
    std::string exit_description() const;

    // Called on the loop once the process has ended, however it ended.
    void on_exit(std::function<void()> handler) { on_exit_ = std::move(handler); }
    // Waits until the process has exited; kills it when the time passes first.
    task<void> wait_exit(std::chrono::milliseconds timeout);
    // Ends the process and whatever it started, at once, and reaps it.
    void kill();

private:
    FirefoxProcess(asio::any_io_executor executor, std::filesystem::path executable, pid_t pid, int stderr_fd,
                   int pid_fd);
    task<void> read_address(std::chrono::milliseconds timeout);
    // The output ended before the address came: Firefox and what it started are gone,
    // or the time ran out. Ends what is left and throws a DriverError that says why.
    [[noreturn]] void fail_launch(bool timed_out, std::chrono::milliseconds timeout);
    task<void> drain_stderr();
    task<void> watch_exit();

    std::filesystem::path executable_;
    pid_t pid_;
    asio::posix::stream_descriptor stderr_;
    asio::posix::stream_descriptor exit_watch_;
    std::string stderr_tail_;
    unsigned short port_ = 0;
    bool exited_ = false;
    process::WaitStatus exit_status_;
    EventSignal exit_signal_;
    std::function<void()> on_exit_;
};

}  // namespace ostrelle::browser
