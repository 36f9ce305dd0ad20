#pragma once
// Reading a marketplace project id from the command line.
#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrelle::tool {

// A positive decimal integer, nothing around it; nullopt for anything else.
std::optional<std::int64_t> parse_fl_id(std::string_view text);

}  // namespace ostrelle::tool
