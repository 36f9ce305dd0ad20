// bid_worker_tool report: one HTML page of a run from the worker's console log and
// its screenshots.
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <fmt/format.h>

#include "runtime/log.hpp"
#include "tool/console_log.hpp"
#include "tool/exit_status.hpp"
#include "tool/report_page.hpp"
#include "tool/subcommands.hpp"

namespace ostrelle::tool {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Turns a worker's console log into one HTML page and a JSON summary. run_report parses the
// arguments into ReportArguments, reads the log into a timeline and renders the page with a
// ScreenshotFinder as its image source, so screenshots are looked up during rendering. The summary
// comes last because the finder's counts are complete only then. Once the arguments are accepted,
// standard output is kept for one JSON line, the summary or the error from report_failed, while
// warnings go to standard error.
struct ReportArguments {
    fs::path log;
    std::optional<fs::path> screenshots;
    fs::path output = "report.html";
    bool embed = false;
};

int run_report(Arguments args);

}  // namespace

const Subcommand& report_command() {
    static const Subcommand command{
        "report",
        "one HTML page of a run: bids, messages, screenshots, logins, starts and stops",
        R"(Usage: bid_worker_tool report CONSOLE_LOG [SCREENSHOTS_DIR] [-o REPORT.html] [--embed]

Reads a console log of bid_worker (its standard output, or `journalctl -u
bid-worker@ACCOUNT -o cat`) and writes one self-contained HTML page: every bid
and message with its project, amount, outcome, error text, duration and the
thumbnails of its screenshots in order; counts per outcome; outcomes per hour;
the login checks and re-logins; each start and stop with its reason.

  SCREENSHOTS_DIR   where the screenshots are now (default: the paths in the log)
  -o, --output      the page to write (default: report.html)
  --embed           put the images into the page instead of linking them
                    relatively (a bigger file that can be moved alone)

Prints a JSON summary on standard output, or {"error": TEXT} when the log cannot be
read or the page cannot be written (exit status 1; 2 on a usage error). The page
makes no outside requests.
)",
        run_report,
    };
    return command;
}

namespace {

// On failure returns nullopt with problem set for the usage error. Options and positional
// arguments may be mixed: "run.log -o out.html shots --embed" gives the log run.log, the folder
// shots and the page out.html. With -o given twice, the last one wins.
std::optional<ReportArguments> parse_arguments(Arguments args, std::string& problem) {
    ReportArguments parsed;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-o" || args[i] == "--output") {
            if (i + 1 == args.size()) {
                problem = "-o needs a file name";
                return std::nullopt;
            }
            // Steps over the file name, so the loop does not take it for an option or a positional
            // argument.
            parsed.output = args[++i];
        } else if (args[i] == "--embed") {
            parsed.embed = true;
        } else if (args[i].starts_with("-")) {
            // A log whose name begins with a dash has to be given with its folder, as in
            // ./-run.log.
            problem = fmt::format("unknown option '{}'", args[i]);
            return std::nullopt;
        } else {
            positional.push_back(args[i]);
        }
    }
    if (positional.empty() || positional.size() > 2) {
        problem = "give the console log and, optionally, the screenshots folder";
        return std::nullopt;
    }
    parsed.log = positional[0];
    if (positional.size() == 2) parsed.screenshots = positional[1];
    return parsed;
}

// Nullopt means that the file could not be opened; an empty file gives an empty string.
std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string data_url(const std::string& png) {
    namespace base64 = boost::beast::detail::base64;
    // encode writes into the buffer without checking its size, so the room must be there first: 4
    // bytes need 4 * ((4 + 2) / 3) = 8 characters.
    std::string encoded(base64::encoded_size(png.size()), '\0');
    encoded.resize(base64::encode(encoded.data(), png.data(), png.size()));
    return "data:image/png;base64," + encoded;
}

// A relative URL from the page's folder to the file, each segment percent-encoded.
std::string relative_url(const fs::path& file, const fs::path& page_dir) {
    // Both paths are resolved first, so that symbolic links and ".." do not spoil the comparison.
    // From the page folder /run/out, /run/shots/a b.png becomes ../shots/a%20b.png. Encoding also
    // keeps a # or ? in a file name from ending the path early.
    const auto relative = fs::relative(fs::weakly_canonical(file), fs::weakly_canonical(page_dir));
    std::string url;
    for (const auto& segment : relative) {
        if (!url.empty()) url += '/';
        url += boost::urls::encode(segment.string(), boost::urls::pchars);
    }
    return url;
}

// Finds the image for a logged path and counts as it goes, by call: a screenshot asked for twice
// counts twice. It refers to the arguments without copying them, so they must outlive it.
class ScreenshotFinder {
public:
    ScreenshotFinder(const ReportArguments& args) : args_(args) {}

    std::optional<std::string> operator()(const std::string& logged) {
        ++total_;
        // A folder given on the command line wins: the log's paths may be another machine's.
        auto file = args_.screenshots ? *args_.screenshots / fs::path(logged).filename() : fs::path(logged);
        // A relative path in the log is taken from the log's own folder, not the current one:
        // shots/1.png in /srv/run/console.log is looked for at /srv/run/shots/1.png. Absolute
        // paths stay as they are.
        if (file.is_relative() && !args_.screenshots) file = args_.log.parent_path() / file;
        std::error_code error;
        // With the error code, a path that cannot be examined counts as missing instead of ending
        // the report with an exception.
        if (!fs::is_regular_file(file, error)) {
            ++missing_;
            log::get_logger("tool.report").warning("Screenshot not found: {}", file.string());
            return std::nullopt;
        }
        // Made absolute first, because the parent path of a bare name such as report.html is
        // empty.
        if (!args_.embed) return relative_url(file, fs::absolute(args_.output).parent_path());
        const auto png = read_file(file);
        // The file can exist and still refuse to open; the page then shows it as missing as well.
        if (!png) {
            ++missing_;
            return std::nullopt;
        }
        return data_url(*png);
    }

    int total() const { return total_; }
    int missing() const { return missing_; }

private:
    const ReportArguments& args_;
    int total_ = 0;
    int missing_ = 0;
};

// The failure as the subcommand's JSON and, for the person, on standard error.
int report_failed(const std::string& reason) {
    fmt::print("{}\n", json::serialize(json::object{{"error", reason}}));
    // Flushed before the message on standard error, so the two keep their order when both go to
    // the same terminal.
    std::fflush(stdout);
    fmt::print(stderr, "bid_worker_tool report: {}\n", reason);
    return EXIT_OPERATION_FAILED;
}

int run_report(Arguments args) {
    // Logging goes to standard error, so that warnings about screenshots do not mix with the JSON.
    log::setup_console(log::Level::info, stderr);
    std::string problem;
    const auto parsed = parse_arguments(args, problem);
    if (!parsed) return usage_error(report_command(), problem);

    std::ifstream in(parsed->log);
    if (!in) return report_failed(fmt::format("cannot read the console log {}", parsed->log.string()));
    // Checked before the output is opened, so a mistyped folder leaves an earlier report
    // untouched.
    if (parsed->screenshots && !fs::is_directory(*parsed->screenshots)) {
        return report_failed(fmt::format("{} is no folder", parsed->screenshots->string()));
    }
    const auto timeline = build_timeline(read_console_log(in));
    // The finder is wrapped in a lambda that refers to it: a copy handed to the renderer would
    // keep the counts to itself and the summary would show 0.
    ScreenshotFinder finder(*parsed);
    const auto page = render_report_page(timeline, parsed->log.filename().string(),
                                         [&](const std::string& logged) { return finder(logged); });
    std::ofstream out(parsed->output, std::ios::binary | std::ios::trunc);
    out << page;
    // Closing writes out what is still buffered, so the test after it also catches a disk that
    // fills up at the end.
    out.close();
    if (!out) return report_failed(fmt::format("cannot write {}", parsed->output.string()));

    json::object outcomes;
    // Nests the counts by kind and then outcome, as in {"bid": {"placed": 3, "failed": 1}}.
    for (const auto& [kind, counts] : outcome_counts(timeline)) {
        json::object per_kind;
        for (const auto& [outcome, count] : counts) per_kind[outcome] = count;
        outcomes[kind] = std::move(per_kind);
    }
    const json::object summary{
        {"report", fs::absolute(parsed->output).string()},
        {"items", timeline.items.size()},
        {"outcomes", std::move(outcomes)},
        {"runs", timeline.runs.size()},
        {"login_events", timeline.logins.size()},
        {"screenshots", finder.total()},
        {"missing_screenshots", finder.missing()},
    };
    fmt::print("{}\n", json::serialize(summary));
    return EXIT_DONE;
}

}  // namespace

}  // namespace ostrelle::tool
