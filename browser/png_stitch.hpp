#pragma once
// Joins PNG images of equal width top to bottom into one PNG (for pages taller than
// Firefox captures in one shot).
#include <string>
#include <vector>

namespace ostrelle::browser {

// Each part is the bytes of an 8-bit, non-interlaced RGB or RGBA PNG; all share width
// and colour type. Gives the bytes of the joined PNG; DriverError on other input.
std::string stitch_png_vertically(const std::vector<std::string>& parts);

}  // namespace ostrelle::browser
