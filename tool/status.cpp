// bid_worker_tool status: the worker's state from its state file, for a readiness probe.
#include <optional>
#include <string>

#include <fmt/format.h>

#include "bid_worker/config.hpp"
#include "bid_worker/state_file.hpp"
#include "browser/profile.hpp"
#include "runtime/json_encode.hpp"
#include "runtime/log.hpp"
#include "tool/exit_status.hpp"
#include "tool/subcommands.hpp"

namespace ostrelle::tool {

namespace {

// Every outcome of the subcommand ends here except a usage error. An empty error means success: no
// "error" key, nothing on standard error, and EXIT_DONE. Otherwise the reason goes out twice, in
// the JSON and on standard error, so standard output carries one JSON line either way.
int print_status(const std::optional<std::string>& state, const std::string& error) {
    boost::json::object printed;
    printed["state"] = state ? boost::json::value(*state) : boost::json::value(nullptr);
    if (!error.empty()) printed["error"] = error;
    fmt::print("{}\n", ostrelle::json::encode_ascii(printed));
    if (!error.empty()) fmt::print(stderr, "bid_worker_tool status: {}\n", error);
    return error.empty() ? EXIT_DONE : EXIT_OPERATION_FAILED;
}

// The checks run from configuration to state file to profile, and the first that fails decides the
// reason. The order matters: both later checks take their directories from the loaded
// configuration.
int run_status(Arguments args) {
    const auto& command = status_command();
    if (!args.empty()) return usage_error(command, "takes no arguments");
    bid_worker::WorkerConfig config;
    try {
        config = bid_worker::load_worker_config();
    } catch (...) {
        return print_status(std::nullopt, "cannot read the worker's configuration: " +
                                         log::error_message(std::current_exception()));
    }
    const auto state = bid_worker::read_state_file(config.STATE_DIR);
    // No state to report, so it prints as null rather than as an empty string.
    if (!state)
        return print_status(std::nullopt, fmt::format("no worker has run on the state directory {}", config.STATE_DIR.string()));
    // The state found is still printed: "starting" comes out as the state, with the error beside
    // it and EXIT_OPERATION_FAILED.
    if (*state != bid_worker::worker_state::polling) return print_status(*state, "the worker is not polling");
    // A worker killed outright leaves "polling" behind; its Firefox went with it.
    if (!browser::profile_holder(config.BROWSER_DATA_DIR))
        return print_status(*state, "the worker is not running: no Firefox holds its profile");
    return print_status(*state, "");
}

}  // namespace

const Subcommand& status_command() {
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid for callers such as run_status, which passes it to usage_error.
    static const Subcommand command{
        "status",
        "print the worker's state; exit 0 while it polls (a readiness probe)",
        "Usage: bid_worker_tool status\n"
        "\n"
        "Reads the state the worker keeps in its state directory (OSTRELLE_STATE_DIR, else\n"
        "beside the executable) and prints it as {\"state\": \"...\"}: \"starting\",\n"
        "\"waiting for log-in\", \"polling\", \"stopped\" or \"stopped: log-in timed out\"\n"
        "(null when no worker has run there). It starts no browser and works while the worker runs.\n"
        "\n"
        "Exit status: 0 when the worker polls for work and its Firefox holds the profile;\n"
        "1 otherwise, with the reason in \"error\"; 2 on a usage error.\n",
        run_status,
    };
    return command;
}

}  // namespace ostrelle::tool
