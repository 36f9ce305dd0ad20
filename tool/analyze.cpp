// bid_worker_tool analyze FL_ID [PROJECT_ID]: the competing-bid analysis as one JSON object.
#include <optional>
#include <string>

#include <fmt/format.h>

#include "bid_worker/bid_analysis.hpp"
#include "bid_worker/project_server_client.hpp"
#include "bid_worker/freelancer_browser/helpers.hpp"
#include "runtime/json_encode.hpp"
#include "tool/subcommands.hpp"
#include "tool/worker_browser.hpp"

namespace ostrelle::tool {

namespace {

// Runs one competing-bid analysis in the worker's browser and prints the outcome as a JSON object.
// run_analyze checks the arguments first and only then hands run_with_worker_browser two
// callbacks, one that does the work and one that reports a failure. Both end in print_analysis, so
// a script reads the same object shape in either case. analyze_command and run_analyze refer to
// each other: the descriptor carries the function to run, and the function takes its name and
// usage errors from the descriptor.
void print_analysis(const bid_worker::BidAnalysis& analysis) {
    fmt::print("{}\n", json::encode_ascii(bid_worker::bid_analysis_json(analysis)));
    // A pipe or file makes standard output block-buffered, so the flush hands the object over now
    // instead of at exit.
    std::fflush(stdout);
}

int run_analyze(Arguments args) {
    const auto& command = analyze_command();
    if (args.empty() || args.size() > 2) return usage_error(command, "expects FL_ID and optionally PROJECT_ID");
    const auto id = bid_worker::parse_positive_id(args[0]);
    if (!id) return usage_error(command, fmt::format("FL_ID must be a positive whole number, not '{}'", args[0]));
    std::optional<std::string> project_id;
    // Passed on as the text given, with no number check; a left-out argument stays nullopt, which
    // differs from an empty string.
    if (args.size() == 2) project_id = args[1];
    // The fields are filled by position: name, work, failure printer. The id and project id are
    // captured by value, but captures live in the lambda object and not in the coroutine frame, so
    // that object must outlive the task.
    return run_with_worker_browser({
        command.name,
        [id = *id, project_id](WorkerBrowser& worker) -> task<std::string> {
            bid_worker::ProjectServerClient server(worker.config.API_BASE, worker.keys.PROJECTS_API_URL,
                                                   worker.keys.AGENT_API_KEY, worker.timings);
            const auto analysis = co_await bid_worker::analyze_and_improve_bid(worker.browser, server, id, project_id);
            print_analysis(analysis);
            // An empty string means success, the same convention gate_then_save follows in the
            // login command.
            co_return analysis.error;
        },
        [](const std::string& error) {
            // Only error is set; the other fields keep their defaults and are still passed through
            // the same encoder.
            bid_worker::BidAnalysis failed;
            failed.error = error;
            print_analysis(failed);
        },
    });
}

}  // namespace

const Subcommand& analyze_command() {
    static const Subcommand command{
        "analyze",
        "analyse the competing bids of a project and print an improved bid as JSON",
        "Usage: bid_worker_tool analyze FL_ID [PROJECT_ID]\n"
        "\n"
        "Opens the marketplace project FL_ID in the worker's browser (headless), reads the\n"
        "competing bids, sends them with the project's title to the project server's\n"
        "bid-intelligence call (OSTRELLE_API/bid-intelligence/improve, with AGENT_API_KEY)\n"
        "and prints one JSON object on standard output: competing_bids, summary,\n"
        "improved_description and error (empty when the analysis succeeded). PROJECT_ID,\n"
        "the project server's own id of the project, is passed on to the server (null when\n"
        "left out). It places nothing and sends nothing on the marketplace.\n"
        "\n"
        "It uses the worker's browser profile (browser_data/ beside the executable) and\n"
        "writes screenshots into screenshots/ there; it refuses to start while a Firefox\n"
        "(such as the running worker's) holds that profile. It reads the worker's\n"
        "environment and .env (FREELANCER_BASE, OSTRELLE_API, AGENT_API_KEY, ...). It does\n"
        "not wait for a log-in: a missing session shows in error as \"Navigation failed:\n"
        "Session expired\". A project page that answers with an HTTP error status (400\n"
        "or more, such as the site's error page) fails the analysis the same way:\n"
        "\"Navigation failed: The project page answered HTTP 500\". Log lines go to\n"
        "standard error.\n"
        "\n"
        "Exit status: 0 when the analysis succeeded; 1 when it failed (error says why, as\n"
        "it does for a project without competing bids); 2 on a usage error; 3 when the\n"
        "browser could not start; 4 when the profile is in use; 130, 143 or 129 when\n"
        "Ctrl-C, SIGTERM or SIGHUP stopped it, after the browser was closed.\n",
        run_analyze,
    };
    return command;
}

}  // namespace ostrelle::tool
