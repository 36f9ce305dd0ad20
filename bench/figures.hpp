#pragma once
// Small helpers the benchmarks share: percentiles of per-call costs and a process's
// figures from /proc/<pid>/status.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

namespace ostrelle::bench {

inline double micros(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// The p-th percentile (0..100) by nearest rank; 0 for no samples.
inline double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    const auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(samples.size() - 1) + 0.5);
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank), samples.end());
    return samples[rank];
}

// A numeric field of /proc/<process>/status ("VmRSS", "VmHWM" in KiB; "Threads"); 0
// when the field cannot be read.
inline long proc_status_number(const std::string& field, const std::string& process = "self") {
    std::ifstream status("/proc/" + process + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return 0;
}

// A "Vm...:" field of /proc/self/status in KiB (VmHWM: peak RSS, VmRSS: RSS now); 0
// when the field cannot be read.
inline long proc_status_kib(const std::string& field) { return proc_status_number(field); }

}  // namespace ostrelle::bench
