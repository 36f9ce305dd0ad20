#pragma once
// Texts are UTF-8; cuts and lengths count Unicode code points, never bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace ostrelle::text {

// The first max_code_points code points of s; never splits a character, adds nothing.
std::string cut(std::string_view s, std::size_t max_code_points);

std::size_t code_point_count(std::string_view s);

// ASCII lower-casing; other bytes pass unchanged.
std::string to_lower_ascii(std::string_view s);

// s with & < > " ' written as HTML character references, for text and attribute values.
std::string escape_html(std::string_view s);

// True when s is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

}  // namespace ostrelle::text
