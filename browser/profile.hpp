#pragma once
// Readies a Firefox profile directory for a driven launch.
#include <filesystem>

namespace ostrelle::browser {

// Creates the directory (mode 0700: it holds the marketplace login) when missing, fails
// with a clear DriverError when another Firefox holds the profile, removes the address
// file a crashed run left behind, and writes the automation preferences to user.js.
void prepare_profile(const std::filesystem::path& profile_dir);

}  // namespace ostrelle::browser
