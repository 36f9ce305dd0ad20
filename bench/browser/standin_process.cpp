// Starts the marketplace stand-in program as a child process and stops it.
#include "bench/browser/standin_process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "standins/marketplace/marketplace_standin.hpp"

namespace ostrelle::bench {

namespace {

// Two pipes tie the child to its parent. The child starts the site, writes its base URL and a
// newline to one pipe, then blocks on the other until the parent's end is closed. The constructor
// reads the URL up to that newline, and the destructor closes the stop pipe and waits for the
// child. The child leaves through _exit, so it does not run the destructors and exit handlers it
// inherited from the parent.
[[noreturn]] void serve(int url_fd, int stop_fd) {
    int status = 0;
    try {
        standins::MarketplaceOptions options;
        options.require_login = false;
        standins::MarketplaceStandin site(options);
        site.set_project(standins::default_project("7"));
        site.start();
        const auto line = site.base_url() + "\n";
        if (::write(url_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) status = 1;
        ::close(url_fd);
        // Blocks until the parent closes its end or exits.
        char ignored;
        ssize_t n;
        do n = ::read(stop_fd, &ignored, 1);
        while (n < 0 && errno == EINTR);
        site.stop();
    } catch (const std::exception& e) {
        fmt::print(stderr, "marketplace stand-in: {}\n", e.what());
        status = 1;
    }
    ::_exit(status);
}

}  // namespace

StandinProcess::StandinProcess() {
    int url_pipe[2];
    int stop_pipe[2];
    if (::pipe(url_pipe) != 0 || ::pipe(stop_pipe) != 0) {
        throw std::runtime_error(fmt::format("Cannot create pipes for the stand-in: {}", std::strerror(errno)));
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(fmt::format("Cannot fork the stand-in: {}", std::strerror(errno)));
    // The child must drop its own copy of the stop pipe's write end; while that stayed open, its
    // read would not see end of file.
    if (pid_ == 0) {
        ::close(url_pipe[0]);
        ::close(stop_pipe[1]);
        serve(url_pipe[1], stop_pipe[0]);
    }
    ::close(url_pipe[1]);
    ::close(stop_pipe[0]);
    stop_fd_ = stop_pipe[1];
    char c;
    while (::read(url_pipe[0], &c, 1) == 1 && c != '\n') base_url_.push_back(c);
    ::close(url_pipe[0]);
    // End of file before any character means that the child gave no URL. It is reaped here because
    // the destructor does not run when the constructor throws.
    if (base_url_.empty()) {
        ::close(stop_fd_);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("The marketplace stand-in did not start");
    }
}

// Closing comes first: waiting before it would block for good, as the child ends only after that
// close.
StandinProcess::~StandinProcess() {
    ::close(stop_fd_);
    ::waitpid(pid_, nullptr, 0);
}

}  // namespace ostrelle::bench
