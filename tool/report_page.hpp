#pragma once
// The HTML page of a run's timeline: counts, outcomes per hour, starts and stops,
// login checks, and every bid and message with its screenshots. Self-contained: styles
// inline, the plot as inline SVG, images only from the sources the caller gives.
#include <functional>
#include <optional>
#include <string>

#include "tool/run_timeline.hpp"

namespace ostrelle::tool {

// The src of a screenshot as the log named it, or nullopt when the file is missing.
using ImageSource = std::function<std::optional<std::string>(const std::string& logged_path)>;

std::string render_report_page(const Timeline& timeline, const std::string& log_name, const ImageSource& image_source);

}  // namespace ostrelle::tool
