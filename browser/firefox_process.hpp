#pragma once
// One Firefox process started by us on a profile, with its WebDriver BiDi port.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "runtime/async.hpp"

namespace ostrelle::browser {

class FirefoxProcess : public std::enable_shared_from_this<FirefoxProcess> {
public:
    struct Options {
        std::filesystem::path executable;
        std::filesystem::path profile_dir;
        bool headless = true;
        std::chrono::milliseconds launch_timeout{30000};
    };

    // Spawns Firefox and waits until it prints the address of its BiDi server.
    static task<std::shared_ptr<FirefoxProcess>> launch(Options options);
    ~FirefoxProcess();

    unsigned short bidi_port() const { return port_; }
    pid_t pid() const { return pid_; }
    bool exited() const { return exited_; }

    // Waits until the process has exited; kills it when the time passes first.
    task<void> wait_exit(std::chrono::milliseconds timeout);
    // Ends the process at once and reaps it.
    void kill();

private:
    FirefoxProcess(asio::any_io_executor executor, pid_t pid, int stderr_fd, int pid_fd);
    task<void> read_address(std::chrono::milliseconds timeout);
    task<void> drain_stderr();
    void reap();

    pid_t pid_;
    asio::posix::stream_descriptor stderr_;
    asio::posix::stream_descriptor exit_watch_;
    std::string stderr_tail_;
    unsigned short port_ = 0;
    bool exited_ = false;
};

}  // namespace ostrelle::browser
