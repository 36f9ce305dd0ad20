#pragma once
// A virtual X display of our own for tests that need a Firefox window: Xvfb on the first
// free display number, ended with the object.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/child_process.hpp"

extern char** environ;

namespace ostrelle::browser::testing {

class XvfbDisplay {
public:
    // The Xvfb executable on PATH, if installed.
    static std::optional<std::filesystem::path> find_xvfb() { return process::find_on_path("Xvfb"); }

    explicit XvfbDisplay(const std::filesystem::path& xvfb) {
        for (int number = 90; number < 190; ++number) {
            if (std::filesystem::exists(socket_of(number)) || std::filesystem::exists(lock_of(number))) continue;
            if (try_start(xvfb, number)) return;
        }
        throw std::runtime_error("Xvfb found no free display between :90 and :189");
    }
    ~XvfbDisplay() { process::stop_group(pid_, std::chrono::seconds(5)); }
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // The value for DISPLAY, e.g. ":90".
    std::string name() const { return ":" + std::to_string(number_); }

private:
    static std::filesystem::path socket_of(int number) { return "/tmp/.X11-unix/X" + std::to_string(number); }
    static std::filesystem::path lock_of(int number) { return "/tmp/.X" + std::to_string(number) + "-lock"; }

    // False when the number was taken after all (another server won the race for it).
    bool try_start(const std::filesystem::path& xvfb, int number) {
        process::ChildProgram program;
        program.executable = xvfb.string();
        program.arguments = {xvfb.string(), ":" + std::to_string(number), "-nolisten", "tcp", "-screen", "0", "1600x1200x24"};
        for (char** entry = environ; *entry; ++entry) program.environment.emplace_back(*entry);
        program.stderr_fd = -1;
        pid_ = process::spawn_tied(program);
        // The socket appears once the server accepts clients; an early exit means the
        // display was taken.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            if (process::has_ended(pid_)) return false;
            if (std::filesystem::exists(socket_of(number))) {
                number_ = number;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        process::kill_group(pid_);
        throw std::runtime_error("Xvfb did not open its socket " + socket_of(number).string() + " within 15 s");
    }

    pid_t pid_ = -1;
    int number_ = -1;
};

}  // namespace ostrelle::browser::testing
