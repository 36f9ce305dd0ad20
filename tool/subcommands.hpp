#pragma once
// Every subcommand of bid_worker_tool, one file each under tool/.
#include <span>

#include "tool/subcommand.hpp"

namespace ostrelle::tool {

extern const Subcommand PROBE;
extern const Subcommand REPORT;

std::span<const Subcommand> subcommands();

const Subcommand& scrape_command();
const Subcommand& analyze_command();
const Subcommand& login_command();

}  // namespace ostrelle::tool
