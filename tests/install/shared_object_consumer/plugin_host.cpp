// Loads the plug-in (linked at start) and prints what it answers.
#include <cstdio>

#include "agent_plugin.hpp"

int main() {
    std::printf("%s %s\n", plugin_api_base("https://market.example").c_str(), plugin_library_version().c_str());
    return 0;
}
