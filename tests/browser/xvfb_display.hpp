#pragma once
// A virtual X display of our own for tests that need a Firefox window: Xvfb on the first
// free display number, ended with the object.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ostrelle::browser::testing {

class XvfbDisplay {
public:
    // The Xvfb executable on PATH, if installed.
    static std::optional<std::filesystem::path> find_xvfb() {
        const char* path = std::getenv("PATH");
        std::string_view rest = path ? path : "/usr/bin";
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            const auto candidate = std::filesystem::path(std::string(rest.substr(0, colon))) / "Xvfb";
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        return std::nullopt;
    }

    explicit XvfbDisplay(const std::filesystem::path& xvfb) {
        for (int number = 90; number < 190; ++number) {
            if (std::filesystem::exists(socket_of(number)) || std::filesystem::exists(lock_of(number))) continue;
            if (try_start(xvfb, number)) return;
        }
        throw std::runtime_error("Xvfb found no free display between :90 and :189");
    }
    ~XvfbDisplay() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // The value for DISPLAY, e.g. ":90".
    std::string name() const { return ":" + std::to_string(number_); }

private:
    static std::filesystem::path socket_of(int number) { return "/tmp/.X11-unix/X" + std::to_string(number); }
    static std::filesystem::path lock_of(int number) { return "/tmp/.X" + std::to_string(number) + "-lock"; }

    // False when the number was taken after all (another server won the race for it).
    bool try_start(const std::filesystem::path& xvfb, int number) {
        std::vector<std::string> args = {xvfb.string(), ":" + std::to_string(number), "-nolisten", "tcp",
                                         "-screen", "0", "1600x1200x24"};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = ::posix_spawn(&pid_, xvfb.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("Cannot start Xvfb: " + std::string(std::strerror(rc)));
        // The socket appears once the server accepts clients; an early exit means the
        // display was taken.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
            if (std::filesystem::exists(socket_of(number))) {
                number_ = number;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("Xvfb did not open its socket " + socket_of(number).string() + " within 15 s");
    }

    pid_t pid_ = -1;
    int number_ = -1;
};

}  // namespace ostrelle::browser::testing
