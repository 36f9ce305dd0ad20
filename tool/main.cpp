// bid_worker_tool: the operators' command beside bid_worker. Results go to standard
// output, log lines and errors to standard error.
#include <csignal>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tool/exit_status.hpp"
#include "tool/subcommands.hpp"

namespace {

using ostrelle::tool::subcommands;

void print_overview(std::FILE* out) {
    fmt::print(out,
               "Usage: bid_worker_tool COMMAND [ARGUMENTS...]\n"
               "\n"
               "The operators' command of the bid worker. It reads the worker's environment and\n"
               ".env, prints its results on standard output and its log lines on standard error.\n"
               "\n"
               "Commands:\n");
    for (const auto& command : subcommands()) fmt::print(out, "  {:<10} {}\n", command.name, command.summary);
    fmt::print(out,
               "\n'bid_worker_tool COMMAND --help' tells more of each.\n"
               "\n"
               "Exit status: 0 done; 1 the operation failed (the JSON's \"error\" says why); 2 usage\n"
               "error; 3 the browser could not start; 4 the worker's browser profile is in use;\n"
               "128 + N after signal N (Ctrl-C, SIGTERM, SIGHUP), with the browser closed.\n");
}

}  // namespace

int main(int argc, char** argv) {
    // An output pipe whose reader is gone (`scrape ... | head`) must cost the text written
    // to it, not the process while its Firefox is open.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        print_overview(stderr);
        return ostrelle::tool::EXIT_USAGE;
    }
    if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
        print_overview(stdout);
        return 0;
    }
    for (const auto& command : subcommands()) {
        if (args[0] != command.name) continue;
        const ostrelle::tool::Arguments rest(args.begin() + 1, args.end());
        if (ostrelle::tool::wants_help(rest)) {
            fmt::print("{}", command.help);
            return 0;
        }
        return command.run(rest);
    }
    fmt::print(stderr, "bid_worker_tool: unknown command '{}'\n\n", args[0]);
    print_overview(stderr);
    return ostrelle::tool::EXIT_USAGE;
}
