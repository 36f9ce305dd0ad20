// Reading a marketplace project id from the command line.
#include "tool/project_id_argument.hpp"

#include <charconv>

namespace ostrelle::tool {

std::optional<std::int64_t> parse_fl_id(std::string_view text) {
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc() || end != text.data() + text.size() || id <= 0) return std::nullopt;
    return id;
}

}  // namespace ostrelle::tool
