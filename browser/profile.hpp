#pragma once
// Readies a Firefox profile directory for a driven launch.
#include <filesystem>
#include <optional>

#include "browser/driver.hpp"

namespace ostrelle::browser {

// Another Firefox holds the profile's lock.
class ProfileInUseError : public DriverError {
public:
    using DriverError::DriverError;
};

// Creates the directory (mode 0700: it holds the marketplace login) when missing, fails
// with a clear ProfileInUseError when another Firefox holds the profile, removes the address
// file a crashed run left behind, and writes the automation preferences to user.js.
void prepare_profile(const std::filesystem::path& profile_dir);

// The process id of the Firefox that holds the profile's lock, or nullopt when none
// does (or the profile was never used). Reads only; creates nothing.
std::optional<int> profile_holder(const std::filesystem::path& profile_dir);

}  // namespace ostrelle::browser
