#pragma once
// Runs the marketplace stand-in in a child process, so that its threads, memory and CPU
// time stay out of the figures the benchmark takes of its own process.
#include <sys/types.h>

#include <string>

namespace ostrelle::bench {

class StandinProcess {
public:
    // Forks before the caller starts any thread; the child serves project 7 without a
    // login until the parent stops it or exits.
    StandinProcess();
    ~StandinProcess();
    StandinProcess(const StandinProcess&) = delete;
    StandinProcess& operator=(const StandinProcess&) = delete;

    // "http://127.0.0.1:PORT"
    const std::string& base_url() const { return base_url_; }

private:
    pid_t pid_ = -1;
    int stop_fd_ = -1;  // closing it tells the child to stop
    std::string base_url_;
};

}  // namespace ostrelle::bench
