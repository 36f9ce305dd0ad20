// Reads /proc for the fleet benchmark's figures.
#include "bench/worker/process_tree.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ostrelle::bench {

namespace {

// Turns the text of /proc into process and machine figures. read_stat parses one process for both
// the ProcessTree snapshot and cpu_ticks, and family_of then walks that snapshot without reading
// /proc again. Processes can end between being listed and being read, so a file that cannot be
// read leaves a process out or counts as 0.
struct Stat {
    char state = 0;
    pid_t parent = 0;
    long long ticks = 0;  // utime + stime + cutime + cstime
};

bool read_stat(pid_t pid, Stat& out) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return false;
    // The command name may hold blanks and parentheses; the fields follow its last ')'.
    const auto end_of_name = text.rfind(')');
    if (end_of_name == std::string::npos) return false;
    std::istringstream fields(text.substr(end_of_name + 1));
    long long skipped = 0;
    fields >> out.state >> out.parent;
    for (int i = 0; i < 9; ++i) fields >> skipped;  // group, session, terminal, its group, flags, four fault counts
    for (int i = 0; i < 4; ++i) {
        long long ticks = 0;
        fields >> ticks;
        out.ticks += ticks;
    }
    // False if any field was missing or unreadable, so a partly filled Stat is not used.
    return static_cast<bool>(fields);
}

long meminfo_kib(const std::string& field) {
    std::ifstream meminfo("/proc/meminfo");
    for (std::string line; std::getline(meminfo, line);)
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return 0;
}

}  // namespace

ProcessTree::ProcessTree() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        // Keeps only process folders, whose names are numbers that stoi can take.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        Stat stat;
        if (read_stat(std::stoi(name), stat) && stat.state != 'Z') parent_of_[std::stoi(name)] = stat.parent;
    }
}

std::vector<pid_t> ProcessTree::family_of(pid_t pid) const {
    std::vector<pid_t> family{pid};
    // The list is both result and work queue. It is walked by index because push_back may move its
    // elements.
    for (std::size_t next = 0; next < family.size(); ++next) {
        for (const auto& [child, parent] : parent_of_)
            if (parent == family[next]) family.push_back(child);
    }
    return family;
}

long pss_kib(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    // The colon keeps out longer names such as Pss_Anon.
    for (std::string line; std::getline(rollup, line);)
        if (line.starts_with("Pss:")) return std::stol(line.substr(4));
    return 0;
}

long long cpu_ticks(pid_t pid) {
    Stat stat;
    return read_stat(pid, stat) ? stat.ticks : 0;
}

double ticks_to_seconds(long long ticks) {
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long machine_memory_in_use_kib() { return meminfo_kib("MemTotal") - meminfo_kib("MemAvailable"); }

MachineTicks machine_ticks() {
    std::ifstream stat("/proc/stat");
    std::string line;
    std::getline(stat, line);  // "cpu  user nice system idle iowait irq softirq steal ..."
    std::istringstream fields(line.substr(3));
    MachineTicks ticks;
    long long value = 0;
    // Stops after steal: Linux already counts the guest columns that follow within user and nice.
    // Columns 3 and 4 are idle and iowait.
    for (int column = 0; fields >> value && column < 8; ++column) {
        ticks.total += value;
        if (column != 3 && column != 4) ticks.busy += value;
    }
    return ticks;
}

}  // namespace ostrelle::bench
