#pragma once
// Key names as pages know them ("Enter", "Tab", "a") to WebDriver key values.
#include <string>

namespace ostrelle::browser {

// The WebDriver value of a named key or a single character; DriverError for an
// unknown name.
std::string webdriver_key(const std::string& name);

}  // namespace ostrelle::browser
