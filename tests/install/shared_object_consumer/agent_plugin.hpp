#pragma once
// The plug-in's one entry point, in plain C++17 so its host needs nothing of ours.
#include <string>

// The marketplace API's base URL for a web origin, as the shared library's client
// builds it, and the library's version.
std::string plugin_api_base(const std::string& origin);
std::string plugin_library_version();
