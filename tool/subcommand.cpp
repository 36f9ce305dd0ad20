// Usage errors and help requests, handled alike by every subcommand.
#include "tool/subcommand.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tool/exit_status.hpp"

namespace ostrelle::tool {

int usage_error(const Subcommand& command, std::string_view text) {
    fmt::print(stderr, "bid_worker_tool {}: {}\nSee 'bid_worker_tool {} --help'.\n", command.name, text,
               command.name);
    return EXIT_USAGE;
}

bool wants_help(Arguments args) {
    return std::ranges::any_of(args, [](const std::string& arg) { return arg == "-h" || arg == "--help"; });
}

}  // namespace ostrelle::tool
