#pragma once
// One subcommand of bid_worker_tool: its name, a one-line summary for the overview,
// its own help text, and the function that runs it with the arguments after its name.
#include <span>
#include <string>
#include <string_view>

namespace ostrelle::tool {

using Arguments = std::span<const std::string>;

struct Subcommand {
    std::string_view name;
    std::string_view summary;
    std::string_view help;
    // Gives the process's exit status (exit_status.hpp).
    int (*run)(Arguments args);
};

// A usage error: the text goes to standard error with a pointer to --help.
int usage_error(const Subcommand& command, std::string_view text);

// True when the arguments ask for the subcommand's help (-h or --help anywhere).
bool wants_help(Arguments args);

}  // namespace ostrelle::tool
