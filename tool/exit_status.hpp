#pragma once
// The exit statuses of bid_worker_tool, the same for every subcommand, so that a script
// can tell what went wrong without reading the text.
namespace ostrelle::tool {

enum ExitStatus : int {
    // The operation ran and succeeded.
    EXIT_DONE = 0,
    // The operation ran and failed (or its configuration could not be read); the JSON
    // printed on standard output says why in its "error".
    EXIT_OPERATION_FAILED = 1,
    // The command line is wrong; nothing was done.
    EXIT_USAGE = 2,
    // The worker's browser could not start.
    EXIT_BROWSER_FAILED = 3,
    // A Firefox (the running worker's) holds the worker's browser profile; nothing was done.
    EXIT_PROFILE_IN_USE = 4,
};
// A stop signal (Ctrl-C, SIGTERM, SIGHUP) ends the tool with 128 + its number.

}  // namespace ostrelle::tool
