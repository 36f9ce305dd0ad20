// bid_worker_tool probe: what the worker's selector lists find on a live page, so an
// operator sees the marketplace's markup drift before bids start failing.
#include <algorithm>
#include <iterator>

#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "bid_worker/freelancer_browser/freelancer_browser.hpp"
#include "tool/selector_probe.hpp"
#include "tool/subcommands.hpp"
#include "tool/worker_browser.hpp"

namespace ostrelle::tool {

namespace {

namespace json = boost::json;

// Takes one probe from the command line to its printed result. run_probe sorts the arguments and
// checks the URL before a browser is asked for, then hands run_with_worker_browser two callbacks:
// probe, the coroutine that does the lookups, and a printer for failures. probe loads the page and
// either walks the worker's own selector lists, before and after preparing the bids list, or tests
// just the selectors given. Both branches print once, after their last lookup, so a lookup that
// throws leaves no half-written result on standard output.
int run_probe(Arguments args);

}  // namespace

// The static local is built on the first call, so the returned reference stays valid for later
// callers; run_probe itself comes back here for the command's name and its usage errors.
const Subcommand& probe_command() {
    static const Subcommand command{
        "probe",
        "which entry of each of the worker's selector lists a page matches",
        R"(Usage: bid_worker_tool probe URL [SELECTOR...] [--json]

Opens URL in the worker's browser on the worker's profile (headless; refused,
touching nothing, while a worker's Firefox holds that profile), waits for the page
as the worker does for a project page, and prints for every selector list the
worker uses which entry would win (or what the immediate query finds, for the
lists that use one), whether that element is visible, and its outer HTML cut to
200 characters. A list that finds nothing on a page that should have it is the
marketplace's markup having moved.

It then meets the bids list as scrape does: it dismisses the pop-ups, clicks the
bids tab when one shows and scrolls, and shows the bid cards, the field rows within
the first card, and the page-text path that scrape takes without cards: its
containers, its sections and the items within the first section.

With SELECTORs, prints for each of them instead what the three lookup kinds give:
the selector wait (2 s), the immediate query (count and first match) and the
visibility test of that match.

  --json   one JSON document instead of text; a failure prints {"url", "error"}

Run it from the instance directory of the account whose session should be used.

Exit status: 0 when the probe ran; 1 when the page could not be probed; 2 on a
usage error; 3 when the browser could not start; 4 when the profile is in use;
130, 143 or 129 when Ctrl-C, SIGTERM or SIGHUP stopped it.
)",
        run_probe,
    };
    return command;
}

namespace {

struct ProbeArguments {
    std::string url;
    std::vector<std::string> selectors;
    bool json = false;
};

// Both parameters are references held across every co_await, so the caller must keep them alive
// until the task has finished; run_probe keeps parsed in its own frame for that.
task<std::string> probe(const ProbeArguments& args, WorkerBrowser& worker) {
    const auto& timings = worker.timings.browser;
    auto& browser = worker.browser;
    auto& page = browser.page();
    // The wait of a project page: load, network quiet, then the pause before any lookup.
    co_await page.go_to(args.url, timings.project_navigation);
    co_await page.wait_for_load_state("networkidle", timings.project_idle);
    co_await sleep_for(timings.after_open_pause);
    // Read after the wait, so a redirect shows: the output names the page that was searched, which
    // may differ from the URL typed.
    const auto final_url = co_await page.url();
    if (args.selectors.empty()) {
        // Named, not temporaries: GCC 12 mishandles temporaries that live across a co_await.
        const auto page_lists = worker_selector_lists();
        // This pass has to come before dismiss_popups and open_bids_list, which change the page;
        // it reports the page as it loaded.
        auto lists = co_await probe_lists(page, page_lists);
        // What the scrape meets: the pop-ups gone, the bids tab open, the list scrolled.
        co_await browser.dismiss_popups();
        co_await browser.open_bids_list();
        const auto bids_lists = bids_list_selector_lists();
        auto bids = co_await probe_lists(page, bids_lists);
        auto within = co_await probe_within_first_matches(page, bids);
        // Moving the reports out leaves bids unfit for reading, so probe_within_first_matches,
        // which works from them, has to run before this.
        std::move(bids.begin(), bids.end(), std::back_inserter(lists));
        std::move(within.begin(), within.end(), std::back_inserter(lists));
        fmt::print("{}", args.json ? json::serialize(json::object{{"url", final_url}, {"lists", to_json(lists)}}) + "\n"
                                   : fmt::format("{}\n\n{}", final_url, to_text(lists)));
    } else {
        std::vector<SelectorReport> reports;
        // One selector after another, so the reports keep the order of the command line.
        for (const auto& selector : args.selectors)
            reports.push_back(co_await probe_selector(page, selector, timings.cascade_wait));
        fmt::print("{}", args.json ? json::serialize(json::object{{"url", final_url}, {"selectors", to_json(reports)}}) + "\n"
                                   : fmt::format("{}\n\n{}", final_url, to_text(reports)));
    }
    std::fflush(stdout);
    co_return std::string();
}

// The first argument other than --json becomes the URL and the later ones selectors, so "--json
// URL .a .b" gives the URL and the selectors .a and .b, and --json may stand anywhere.
int run_probe(Arguments args) {
    ProbeArguments parsed;
    for (const auto& arg : args) {
        if (arg == "--json") {
            parsed.json = true;
        } else if (parsed.url.empty()) {
            parsed.url = arg;
        } else {
            parsed.selectors.push_back(arg);
        }
    }
    if (parsed.url.empty()) return usage_error(probe_command(), "give the page's URL");
    const auto url = boost::urls::parse_uri(parsed.url);
    // Two tests, because parse_uri takes any scheme: "localhost:8080/x" parses, with localhost as
    // its scheme, and is refused by the comparison.
    if (!url || (url->scheme() != "http" && url->scheme() != "https"))
        return usage_error(probe_command(), fmt::format("'{}' is no http or https URL", parsed.url));
    return run_with_worker_browser({
        probe_command().name,
        [&](WorkerBrowser& worker) { return probe(parsed, worker); },
        // In text, the failure's line on standard error says it all.
        [&](const std::string& error) {
            // Uses the URL as typed, since a failure can come before the page has a final one.
            if (parsed.json) fmt::print("{}\n", json::serialize(json::object{{"url", parsed.url}, {"error", error}}));
        },
    });
}

}  // namespace

}  // namespace ostrelle::tool
