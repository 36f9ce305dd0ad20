// Runs the bid_worker executable from a copy in a fresh directory and reads its console.
#include "tests/e2e/worker_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

namespace ostrelle::e2e {

namespace {

// A missing file gives an empty string, not an error. On a file still being written it returns
// what is there so far, which is what the polling callers rely on.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls at a short step until ready() holds or the time is up.
template <class Ready>
bool wait_until(Ready ready, std::chrono::milliseconds timeout) {
    // The condition is tested before the deadline, so a timeout of 0 still checks once, and a
    // condition met during the last sleep still counts.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Starts program (a name in directory, or an absolute path) in directory; standard
// output goes to output_fd when it is given, else to the file out there, standard
// error to the file err there.
pid_t spawn(const std::filesystem::path& directory, const std::string& program, const std::vector<std::string>& arguments,
            const std::map<std::string, std::string>& environment, const std::string& out, const std::string& err,
            int output_fd = -1) {
    std::vector<std::string> entries;
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
    // TZ too, so that the stamps of its lines read as the test reads them (time_of).
    for (const char* inherited : {"PATH", "HOME", "FIREFOX_BIN", "TZ"})
        if (const char* value = std::getenv(inherited); value && !environment.contains(inherited))
            entries.push_back(std::string(inherited) + "=" + value);
    // The pointers refer into the strings of entries, so they are taken after the last push_back;
    // a later one could move the strings. The list must end with a null pointer.
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto out_path = (directory / out).string();
    const auto err_path = (directory / err).string();
    if (output_fd >= 0) {
        // dup2 yields a descriptor without the close-on-exec flag, so standard output survives the
        // exec although the pipe itself was opened with O_CLOEXEC.
        posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
    } else {
        // Truncation makes a second start in the same directory begin with an empty file, so waits
        // don't match text of the earlier run.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    // Joining with an absolute path gives that path alone, so "/bin/sh" stays as it is while
    // "worker" becomes a file in directory.
    const auto path = (directory / program).string();
    std::vector<std::string> words{path};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so errno is not consulted.
    const int error = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error(fmt::format("cannot start {}: {}", path, std::strerror(error)));
    return pid;
}

// The exit status, or 128 + the signal that ended it.
int status_of(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status); }

}  // namespace

WorkerProcess::WorkerProcess() : WorkerProcess(BID_WORKER_EXE) {}

WorkerProcess::WorkerProcess(const std::filesystem::path& executable) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char pattern[] = "/tmp/ostrelle-e2e-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("cannot create a temp directory for the worker");
    directory_ = pattern;
    program_ = directory_ / executable.filename();
    std::filesystem::copy_file(executable, program_);
}

WorkerProcess::~WorkerProcess() {
    close_output_pipe();
    // Once status_ is set the process has been collected and its number may belong to another one,
    // so it must not be signalled. Otherwise it is killed and waited for, so that it is gone
    // before its directory is removed.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // The overload with an error code keeps remove_all from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

void WorkerProcess::start(const std::map<std::string, std::string>& environment, const std::vector<std::string>& args) {
    start_program(environment, program_.filename().string(), args);
}

void WorkerProcess::start_program(const std::map<std::string, std::string>& environment, const std::string& program,
                                  const std::vector<std::string>& arguments) {
    // Replaces the tracked process, so an earlier one must have been waited for first. Clearing
    // status_ makes wait_for_exit look at the new process.
    pid_ = spawn(directory_, program, arguments, environment, "stdout.txt", "stderr.txt");
    status_.reset();
}

void WorkerProcess::add_program(const std::filesystem::path& executable) {
    std::filesystem::copy_file(executable, directory_ / executable.filename());
}

WorkerProcess::Finished WorkerProcess::run(const std::string& program, const std::vector<std::string>& arguments,
                                           const std::map<std::string, std::string>& environment,
                                           std::chrono::milliseconds timeout) const {
    // Files named after the program keep its output apart from the worker's stdout.txt, so both
    // can run side by side.
    const auto name = std::filesystem::path(program).filename().string();
    const auto out = name + ".stdout.txt";
    const auto err = name + ".stderr.txt";
    const pid_t pid = spawn(directory_, program, arguments, environment, out, err);
    Finished finished;
    const bool ended = wait_until(
        [&] {
            int status = 0;
            // With WNOHANG waitpid returns 0 while the process still runs, and its number once it
            // has ended and been collected.
            if (::waitpid(pid, &status, WNOHANG) != pid) return false;
            finished.status = status_of(status);
            return true;
        },
        timeout);
    // A program that overruns is killed and collected; status then keeps its initial value, and
    // the output written up to that point is still returned.
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    finished.output = read_file(directory_ / out);
    finished.errors = read_file(directory_ / err);
    return finished;
}

void WorkerProcess::start_with_output_pipe(const std::map<std::string, std::string>& environment,
                                           const std::vector<std::string>& args) {
    int ends[2];
    // O_CLOEXEC keeps the child from inheriting the read end; with a copy of its own it would not
    // notice when the test closes this one.
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe for the worker's output");
    output_pipe_ = ends[0];
    // A value here, even an empty one, switches output() from the file to the pipe's text.
    piped_output_.emplace();
    // The parent's copy of the write end is closed right after the start; left open, it would keep
    // reads from ever seeing the end of the output.
    pid_ = spawn(directory_, program_.filename().string(), args, environment, "stdout.txt", "stderr.txt", ends[1]);
    ::close(ends[1]);
    status_.reset();
}

bool WorkerProcess::read_output_pipe_until(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The whole text gathered so far is searched, so a match split over two reads is found and one
    // read earlier succeeds at once.
    while (piped_output_->find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{output_pipe_, POLLIN, 0};
        // A time-out or an interrupted call goes round again, where the time left decides.
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        const auto got = ::read(output_pipe_, chunk, sizeof chunk);
        // Zero means that the writers have closed the pipe: the text can no longer come, so there
        // is no point in waiting for the deadline.
        if (got <= 0) return false;
        piped_output_->append(chunk, static_cast<std::size_t>(got));
    }
    return true;
}

void WorkerProcess::close_output_pipe() {
    if (output_pipe_ >= 0) ::close(output_pipe_);
    // Makes a second call harmless, as the destructor calls this too.
    output_pipe_ = -1;
}

std::string WorkerProcess::output() const {
    // With a pipe this is just what read_output_pipe_until has read so far.
    return piped_output_ ? *piped_output_ : read_file(directory_ / "stdout.txt");
}
std::string WorkerProcess::errors() const { return read_file(directory_ / "stderr.txt"); }

std::vector<std::string> WorkerProcess::output_lines() const {
    std::vector<std::string> lines;
    std::istringstream text(output());
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

bool WorkerProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return output().find(text) != std::string::npos; }, timeout);
}

std::optional<int> WorkerProcess::wait_for_exit(std::chrono::milliseconds timeout) {
    // waitpid can collect a process once, so the result is kept and later calls return it. An
    // empty result means that it was still running at the time-out.
    if (status_) return status_;
    wait_until(
        [&] {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
            status_ = status_of(status);
            return true;
        },
        timeout);
    return status_;
}

void WorkerProcess::send_signal(int signal_number) const { ::kill(pid_, signal_number); }

std::string message_of(const std::string& line) {
    // The search for ": " starts after the bracket, so the colons of the time stamp don't matter,
    // and later ones stay in the text: "[INFO] main: API error: x" gives "API error: x". A line
    // without this form, such as one of a trace, is returned whole.
    const auto close = line.find("] ");
    if (close == std::string::npos) return line;
    const auto colon = line.find(": ", close);
    return colon == std::string::npos ? line : line.substr(colon + 2);
}

std::optional<std::chrono::system_clock::time_point> time_of(const std::string& line) {
    std::tm local{};
    int millis = 0;
    int used = 0;
    // %n stores the characters read and is not counted in the result, hence 7. A full stamp such
    // as "2025-03-04 05:06:07,089" has 23 characters; one with shorter fields is refused.
    if (std::sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d,%3d%n", &local.tm_year, &local.tm_mon, &local.tm_mday,
                    &local.tm_hour, &local.tm_min, &local.tm_sec, &millis, &used) != 7 || used != 23)
        return std::nullopt;
    // std::tm counts years from 1900 and months from 0, so 2025-03 becomes 125 and 2.
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    // A negative value lets mktime work out whether daylight saving time applies to that local
    // time.
    local.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&local);
    if (seconds == -1) return std::nullopt;
    return std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(millis);
}

}  // namespace ostrelle::e2e
