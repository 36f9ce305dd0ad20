#pragma once
// Full-page PNG captures of a page.
#include <filesystem>
#include <string>

#include "runtime/async.hpp"

namespace ostrelle::browser {

class Session;

// Writes a PNG of the whole scrollable document of the context to path; pages taller
// than Firefox captures at once are taken in tiles and joined.
task<void> capture_full_page(Session& session, const std::string& context, const std::filesystem::path& path);

}  // namespace ostrelle::browser
