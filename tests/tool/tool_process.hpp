#pragma once
// Runs bid_worker_tool as a process of its own with a given environment, in a fresh
// directory (so no .env of ours is read), and gives its exit status and both outputs.
#include <map>
#include <string>
#include <vector>

namespace ostrelle::tool_test {

struct ToolRun {
    int exit_status = -1;
    std::string out;
    std::string err;
};

// Starts it with exactly these variables (plus PATH and HOME) and waits for its end.
ToolRun run_tool(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment);

}  // namespace ostrelle::tool_test
