#pragma once
// What /proc says about processes, for tests that check nothing of Firefox is left
// running. A zombie counts as ended: it runs nothing and holds nothing.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ostrelle::browser::testing {

struct ProcessState {
    char state = 0;  // as in /proc/<pid>/stat: R, S, D, Z, ...
    pid_t parent = 0;
    pid_t group = 0;
    long long cpu_ticks = 0;  // user and system time, in clock ticks
};

inline bool read_process_state(pid_t pid, ProcessState& out) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return false;
    // The command name may hold blanks and parentheses; the fields follow its last ')'.
    const auto end_of_name = text.rfind(')');
    if (end_of_name == std::string::npos) return false;
    std::istringstream fields(text.substr(end_of_name + 1));
    long long skipped = 0, user = 0, system = 0;
    fields >> out.state >> out.parent >> out.group;
    for (int i = 0; i < 8; ++i) fields >> skipped;  // session, terminal, its group, flags, four fault counts
    fields >> user >> system;
    out.cpu_ticks = user + system;
    return static_cast<bool>(fields);
}

inline bool is_running(pid_t pid) {
    ProcessState state;
    return read_process_state(pid, state) && state.state != 'Z' && state.state != 'X';
}

inline std::vector<pid_t> all_pids() {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
}

// Running processes of the process group (Firefox starts its helpers in its own).
inline std::vector<pid_t> running_in_group(pid_t group) {
    std::vector<pid_t> out;
    for (const pid_t pid : all_pids()) {
        ProcessState state;
        if (read_process_state(pid, state) && state.group == group && state.state != 'Z' && state.state != 'X') {
            out.push_back(pid);
        }
    }
    return out;
}

// CPU seconds that the running processes of the process group have used so far.
inline double group_cpu_seconds(pid_t group) {
    long long ticks = 0;
    for (const pid_t pid : all_pids()) {
        ProcessState state;
        if (read_process_state(pid, state) && state.group == group) ticks += state.cpu_ticks;
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Running processes whose command line names this profile directory.
inline std::vector<pid_t> running_on_profile(const std::filesystem::path& profile) {
    std::vector<pid_t> out;
    for (const pid_t pid : all_pids()) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
        std::string arguments((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string wanted = "--profile";
        wanted.push_back('\0');
        wanted += profile.string();
        wanted.push_back('\0');
        if (arguments.find(wanted) != std::string::npos && is_running(pid)) out.push_back(pid);
    }
    return out;
}

// A killed process needs a moment to end: asks probe again until it finds none or the
// limit passes, and gives what it found last.
inline std::vector<pid_t> still_running(const std::function<std::vector<pid_t>()>& probe,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto found = probe();
    while (!found.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        found = probe();
    }
    return found;
}

inline std::vector<pid_t> still_running(std::vector<pid_t> pids) {
    return still_running([&] {
        std::vector<pid_t> out;
        std::copy_if(pids.begin(), pids.end(), std::back_inserter(out), is_running);
        return out;
    });
}

inline std::vector<pid_t> still_running_in_group(pid_t group) {
    return still_running([group] { return running_in_group(group); });
}

}  // namespace ostrelle::browser::testing
