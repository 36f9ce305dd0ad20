#pragma once
// Full-page PNG captures of a page.
#include <filesystem>
#include <string>

#include "runtime/async.hpp"

namespace ostrelle::browser {

class Realm;

// Writes a PNG of the whole scrollable document of the realm's page to path; pages
// taller than Firefox captures at once are taken in tiles and joined.
task<void> capture_full_page(Realm& realm, const std::filesystem::path& path);

}  // namespace ostrelle::browser
