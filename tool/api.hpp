#pragma once
// The api subcommand: one marketplace REST API operation per call, for checking the
// token and the account from a shell.
#include "tool/subcommand.hpp"

namespace ostrelle::tool {

extern const Subcommand API_SUBCOMMAND;

}  // namespace ostrelle::tool
