// bid_worker_tool scrape FL_ID: the competing bids of a project as one JSON array.
#include <fmt/format.h>

#include "bid_worker/freelancer_browser/helpers.hpp"
#include "runtime/json_encode.hpp"
#include "tool/subcommands.hpp"
#include "tool/worker_browser.hpp"

namespace ostrelle::tool {

namespace {

// The bids as one JSON array; after a failure, an object with what was collected
// before it and the error.
void print_scrape(const std::vector<bid_worker::CompetingBid>& bids, const std::string& error) {
    // The error text alone decides the form: an empty bid list without an error prints [], which
    // is a success. With an error, the bids read so far go into the object, possibly none.
    if (error.empty()) {
        fmt::print("{}\n", json::encode_ascii(bid_worker::competing_bids_json(bids)));
    } else {
        const boost::json::object failed{{"competing_bids", bid_worker::competing_bids_json(bids)}, {"error", error}};
        fmt::print("{}\n", json::encode_ascii(failed));
    }
    // Hands the result over at once instead of leaving it in the stdout buffer until exit.
    std::fflush(stdout);
}

// Checks the arguments before any browser work, so a usage error prints no JSON. It then passes
// two callbacks: one scrapes and prints, the other prints an error object with an empty bid list
// when there is no scrape result to show.
int run_scrape(Arguments args) {
    const auto& command = scrape_command();
    if (args.size() != 1) return usage_error(command, "expects exactly one argument, FL_ID");
    const auto id = bid_worker::parse_positive_id(args[0]);
    if (!id) return usage_error(command, fmt::format("FL_ID must be a positive whole number, not '{}'", args[0]));
    return run_with_worker_browser({
        command.name,
        [id = *id](WorkerBrowser& worker) -> task<std::string> {
            // id was captured by value, so the coroutine does not depend on the optional in
            // run_scrape. A failed scrape comes back as a result with its error text beside the
            // bids, and both are printed before that text is returned; an empty text means
            // success.
            const auto scrape = co_await worker.browser.collect_competing_bids(id);
            print_scrape(scrape.bids, scrape.error);
            co_return scrape.error;
        },
        [](const std::string& error) { print_scrape({}, error); },
    });
}

}  // namespace

// The static object is built on the first call and lives until the program ends, so references to
// it stay valid. run_scrape calls this function again for the name and for its usage errors. The
// usage text describes the output of print_scrape, so the two must change together.
const Subcommand& scrape_command() {
    static const Subcommand command{
        "scrape",
        "print the competing bids of a marketplace project as JSON",
        "Usage: bid_worker_tool scrape FL_ID\n"
        "\n"
        "Opens the marketplace project FL_ID in the worker's browser (headless), reads the\n"
        "bids other freelancers placed on it (its bids tab) and prints them on standard\n"
        "output as one JSON array of objects with the members username, amount, period,\n"
        "description, rating, reviews and raw_text, in that order. Bids read from the\n"
        "page's text rather than from bid cards carry no rating and no reviews.\n"
        "When the scrape fails (no marketplace session, the page does not open or\n"
        "answers with an HTTP error status, 400 or more, such as the site's error page,\n"
        "the browser ends, the browser does not start) it prints one JSON object instead:\n"
        "{\"competing_bids\": [what was read before the failure], \"error\": \"why\"},\n"
        "e.g. \"Cannot navigate to project: The project page answered HTTP 500\".\n"
        "\n"
        "It uses the worker's browser profile (browser_data/ beside the executable) and\n"
        "writes its screenshot into screenshots/ there; it refuses to start while a\n"
        "Firefox (such as the running worker's) holds that profile. It reads the worker's\n"
        "environment and .env (FREELANCER_BASE, ...). It does not wait for a log-in.\n"
        "Log lines go to standard error.\n"
        "\n"
        "Exit status: 0 when the scrape succeeded (even when it found no bids); 1 when it\n"
        "failed; 2 on a usage error; 3 when the browser could not start; 4 when the\n"
        "profile is in use; 130, 143 or 129 when Ctrl-C, SIGTERM or SIGHUP stopped it,\n"
        "after the browser was closed.\n",
        run_scrape,
    };
    return command;
}

}  // namespace ostrelle::tool
