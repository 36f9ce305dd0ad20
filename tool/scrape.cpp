// bid_worker_tool scrape FL_ID: the competing bids of a project as one JSON array.
#include <fmt/format.h>

#include "bid_worker/freelancer_browser/helpers.hpp"
#include "runtime/json_encode.hpp"
#include "tool/subcommands.hpp"
#include "tool/worker_browser.hpp"

namespace ostrelle::tool {

namespace {

int run_scrape(Arguments args) {
    const auto& command = scrape_command();
    if (args.size() != 1) return usage_error(command, "expects exactly one argument, FL_ID");
    const auto id = bid_worker::parse_positive_id(args[0]);
    if (!id) return usage_error(command, fmt::format("FL_ID must be a positive whole number, not '{}'", args[0]));
    return run_with_worker_browser(command.name, [id = *id](WorkerBrowser& worker) -> task<void> {
        const auto bids = co_await worker.browser.scrape_competing_bids(id);
        fmt::print("{}\n", json::encode_ascii(bid_worker::competing_bids_json(bids)));
        std::fflush(stdout);
    });
}

}  // namespace

const Subcommand& scrape_command() {
    static const Subcommand command{
        "scrape",
        "print the competing bids of a marketplace project as JSON",
        "Usage: bid_worker_tool scrape FL_ID\n"
        "\n"
        "Opens the marketplace project FL_ID in the worker's browser, reads the bids other\n"
        "freelancers placed on it (its bids tab) and prints them on standard output as one\n"
        "JSON array of objects with the members username, amount, period, description,\n"
        "rating, reviews and raw_text, in that order. Bids read from the page's text rather\n"
        "than from bid cards carry no rating and no reviews.\n"
        "\n"
        "It uses the worker's browser profile (browser_data/ beside the executable) and\n"
        "writes its screenshot into screenshots/ there; it refuses to start while a\n"
        "Firefox (such as the running worker's) holds that profile. It reads the worker's\n"
        "environment and .env (FREELANCER_BASE, HEADLESS, ...). It does not wait for a\n"
        "log-in: without a marketplace session the list is empty and the log says why.\n"
        "Log lines go to standard error.\n"
        "\n"
        "Exit status: 0 when the scrape ran (even when it found nothing); 1 when the\n"
        "profile is in use or the browser cannot start; 2 on a usage error; 130 (143)\n"
        "when Ctrl-C (SIGTERM) stopped it, after the browser was closed.\n",
        run_scrape,
    };
    return command;
}

}  // namespace ostrelle::tool
