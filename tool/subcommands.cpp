// The table of bid_worker_tool's subcommands, in the order the overview lists them.
#include "tool/subcommands.hpp"

#include <array>

#include "tool/api.hpp"

namespace ostrelle::tool {

std::span<const Subcommand> subcommands() {
    static const std::array table{login_command(), scrape_command(), analyze_command(), PROBE, REPORT, API_SUBCOMMAND};
    return table;
}

}  // namespace ostrelle::tool
