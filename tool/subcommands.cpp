// The table of bid_worker_tool's subcommands, in the order the overview lists them.
#include "tool/subcommands.hpp"

#include <array>

namespace ostrelle::tool {

std::span<const Subcommand> subcommands() {
    static const std::array table{PROBE, REPORT};
    return table;
}

}  // namespace ostrelle::tool
