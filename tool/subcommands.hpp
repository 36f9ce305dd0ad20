#pragma once
// Every subcommand of bid_worker_tool, one file each under tool/, each reached through
// its accessor (a function-local object: no order of initialisation to mind).
#include <span>

#include "tool/subcommand.hpp"

namespace ostrelle::tool {

// In the order the overview lists them.
std::span<const Subcommand> subcommands();

const Subcommand& scrape_command();
const Subcommand& analyze_command();
const Subcommand& login_command();
const Subcommand& probe_command();
const Subcommand& report_command();
const Subcommand& api_command();
const Subcommand& status_command();

}  // namespace ostrelle::tool
