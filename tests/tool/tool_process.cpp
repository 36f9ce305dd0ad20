// Runs bid_worker_tool as a process in a fresh directory and gives its status and outputs.
#include "tests/tool/tool_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace ostrelle::tool_test {

namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

ToolRun run_tool(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment) {
    // The process id keeps test processes that run side by side apart. Calls within one process
    // get the same path, so they must follow one another.
    const auto directory = std::filesystem::temp_directory_path() / fmt::format("tool_test_{}", ::getpid());
    std::filesystem::create_directories(directory);
    const auto out_path = directory / "out", err_path = directory / "err";

    std::vector<std::string> argv_text{BID_WORKER_TOOL_EXE};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (const auto& [name, value] : environment) env_text.push_back(name + "=" + value);
    // A value in environment wins over the inherited one, and a variable that is unset here is
    // left out instead of passed as empty.
    for (const char* name : {"PATH", "HOME"}) {
        if (const char* value = std::getenv(name); value && !environment.contains(name))
            env_text.push_back(std::string(name) + "=" + value);
    }
    // These pointers lead into argv_text and env_text, so both must be complete by now: a later
    // push_back could move the strings. The closing nullptr ends each array for posix_spawn.
    std::vector<char*> argv, envp;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output goes to files, so a tool that writes a lot cannot stall on a full pipe while waitpid
    // waits.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed) throw std::runtime_error(fmt::format("cannot start {}: error {}", argv_text[0], failed));

    int status = 0;
    ::waitpid(pid, &status, 0);
    // A tool ended by a signal has no exit code and gives -1. Both files are read before
    // remove_all deletes them.
    ToolRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out_path), read_file(err_path)};
    std::filesystem::remove_all(directory);
    return run;
}

}  // namespace ostrelle::tool_test
