// The table of bid_worker_tool's subcommands, in the order the overview lists them.
#include "tool/subcommands.hpp"

#include <array>

namespace ostrelle::tool {

std::span<const Subcommand> subcommands() {
    static const std::array table{login_command(), scrape_command(), analyze_command(), probe_command(),
                                  report_command(), api_command(), status_command()};
    return table;
}

}  // namespace ostrelle::tool
