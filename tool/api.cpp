// bid_worker_tool api: runs one operation of the marketplace API client with the
// shared settings' token and user id against FREELANCER_BASE and prints its JSON
// result.
#include "tool/subcommands.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "runtime/json_encode.hpp"
#include "runtime/log.hpp"
#include "runtime/run_until_done.hpp"
#include "shared/marketplace_api/freelancer_client.hpp"
#include "shared/settings/library.hpp"
#include "tool/exit_status.hpp"

namespace ostrelle::tool {

namespace {

namespace json = boost::json;
using shared::FreelancerClient;

// A wrong argument: the text goes to standard error with a pointer to --help.
class UsageError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The words of one call, options ("--name value" or "--name=value") apart; after "--"
// every word is positional, so a message or query may start with "--".
struct Words {
    // In the order given. The operation's name is not among them, because run_api cuts it off
    // before splitting.
    std::vector<std::string> positional;
    // Keyed by the name without its leading dashes. A repeated option overwrites the earlier
    // value, so the last one wins.
    std::map<std::string, std::string> options;

    // Makes one pass from left to right and throws UsageError at the first word it cannot place.
    // It checks option names but not values; those are converted later, inside the operation's
    // call.
    static Words split(Arguments args, const std::vector<std::string>& known_options) {
        Words words;
        bool options_ended = false;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const auto& arg = args[i];
            // Only the first "--" is dropped. A second one comes after options_ended is set and is
            // kept as a positional word.
            if (!options_ended && arg == "--") {
                options_ended = true;
                continue;
            }
            // A single dash does not make an option, so "-5" lands among the positional words and
            // reaches the number checks.
            if (options_ended || !arg.starts_with("--")) {
                words.positional.push_back(arg);
                continue;
            }
            // For "--limit=5" the sign is at index 7, so the name is the 5 characters from index
            // 2, "limit". Without a sign the name runs to the end of the word.
            const auto equals = arg.find('=');
            const auto name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            // The list belongs to the chosen operation, so --limit passes for search and is
            // refused for bids, whose list is empty.
            if (std::find(known_options.begin(), known_options.end(), name) == known_options.end())
                throw UsageError(fmt::format("unknown option {}", arg));
            if (equals != std::string::npos) {
                // Only the first equals sign splits: "--type=a=b" gives the value "a=b", and
                // "--type=" gives an empty one.
                words.options[name] = arg.substr(equals + 1);
            } else if (i + 1 < args.size()) {
                // Takes the next word whatever it looks like, even one starting with "--", and
                // moves the index on so that the loop does not read it again.
                words.options[name] = args[++i];
            } else {
                throw UsageError(fmt::format("{} needs a value", arg));
            }
        }
        return words;
    }

    // Returns nullopt for an option that was not given, which lets the calls below tell "use the
    // default" from an empty value.
    std::optional<std::string> option(const std::string& name) const {
        const auto found = options.find(name);
        if (found == options.end()) return std::nullopt;
        return found->second;
    }
};

// Parses a signed 64-bit decimal number and throws UsageError with the argument's name when the
// text is anything else. from_chars skips no leading blanks and takes no plus sign, so " 7" and
// "+7" are refused.
std::int64_t whole_number(const std::string& text, std::string_view what) {
    std::int64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // The stop check refuses trailing text: "12abc" parses as 12 but stops after two characters. A
    // number too large for 64 bits comes back as an error code instead of wrapping.
    if (text.empty() || error != std::errc() || stop != end)
        throw UsageError(fmt::format("{} must be a whole number, got \"{}\"", what, text));
    return value;
}

// A whole number that the client takes as an int (a count, a percentage).
int small_whole_number(const std::string& text, std::string_view what) {
    const auto value = whole_number(text, what);
    // The range is tested on the 64-bit value, before the cast could change it: 3000000000 passes
    // whole_number but does not fit a 32-bit int.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        throw UsageError(fmt::format("{} must be a whole number from {} to {}, got \"{}\"", what,
                                     std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), text));
    }
    return static_cast<int>(value);
}

// from_chars ignores the locale, so the decimal separator is a point everywhere; "12.5" and "1e3"
// are both accepted.
double real_number(const std::string& text, std::string_view what) {
    double value = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // from_chars also reads "inf" and "nan" without an error, so the isfinite test is what keeps
    // them out of amounts and budgets.
    if (text.empty() || error != std::errc() || stop != end || !std::isfinite(value))
        throw UsageError(fmt::format("{} must be a number, got \"{}\"", what, text));
    return value;
}

using Call = std::function<task<json::value>(FreelancerClient& client, const Words& words)>;

// One row of the operation table. The call reads positional words by index without checking, so
// min_positional must cover each index it uses unconditionally; run_api enforces both bounds
// before calling. The options are listed without dashes, as Words::split compares them.
struct Operation {
    std::string_view name;
    std::string_view usage;
    std::size_t min_positional;
    std::size_t max_positional;
    std::vector<std::string> options;
    Call call;
};

// Built on the first call and kept until the program ends, so pointers to its rows stay valid. A
// new operation needs a row here and a line in the help text of api_command.
const std::vector<Operation>& operations() {
    static const std::vector<Operation> table{
        {"search", "search QUERY [--limit N] [--min-budget X] [--type T]", 1, 1, {"limit", "min-budget", "type"},
         [](FreelancerClient& client, const Words& w) {
             // Left-out options fall back to a limit of 20, a minimum budget of 50 and the type
             // "fixed". A value that does not convert throws before the search is requested.
             const auto limit = w.option("limit");
             const auto min_budget = w.option("min-budget");
             return client.search_projects(w.positional[0],
                                           limit ? small_whole_number(*limit, "--limit") : 20,
                                           min_budget ? real_number(*min_budget, "--min-budget") : 50,
                                           w.option("type").value_or("fixed"));
         }},
        {"project", "project PROJECT_ID", 1, 1, {},
         [](FreelancerClient& client, const Words& w) {
             return client.get_project(whole_number(w.positional[0], "PROJECT_ID"));
         }},
        {"bids", "bids PROJECT_ID", 1, 1, {},
         [](FreelancerClient& client, const Words& w) {
             return client.get_bids(whole_number(w.positional[0], "PROJECT_ID"));
         }},
        {"my-bids", "my-bids", 0, 0, {}, [](FreelancerClient& client, const Words&) { return client.get_my_bids(); }},
        {"awarded", "awarded", 0, 0, {},
         [](FreelancerClient& client, const Words&) { return client.get_awarded_projects(); }},
        {"messages", "messages THREAD_ID", 1, 1, {},
         [](FreelancerClient& client, const Words& w) {
             return client.get_messages(whole_number(w.positional[0], "THREAD_ID"));
         }},
        {"thread", "thread PROJECT_ID OWNER_ID", 2, 2, {},
         [](FreelancerClient& client, const Words& w) {
             // Both ids are converted before the client is called, so a bad OWNER_ID cannot leave
             // a thread behind.
             return client.get_or_create_thread(whole_number(w.positional[0], "PROJECT_ID"),
                                                whole_number(w.positional[1], "OWNER_ID"));
         }},
        {"create-thread", "create-thread PROJECT_ID OWNER_ID", 2, 2, {},
         [](FreelancerClient& client, const Words& w) {
             return client.create_thread(whole_number(w.positional[0], "PROJECT_ID"),
                                         whole_number(w.positional[1], "OWNER_ID"));
         }},
        {"post", "post THREAD_ID MESSAGE", 2, 2, {},
         [](FreelancerClient& client, const Words& w) {
             // The message is a single word and must be quoted in the shell; "post 77 can you" has
             // three positional words and fails the limit of two.
             return client.post_message(whole_number(w.positional[0], "THREAD_ID"), w.positional[1]);
         }},
        {"bid", "bid PROJECT_ID AMOUNT [DESCRIPTION] [--milestone-percentage N]", 2, 3, {"milestone-percentage"},
         [](FreelancerClient& client, const Words& w) {
             const auto milestone = w.option("milestone-percentage");
             std::optional<std::string> description;
             // The third word is optional, so its index is read only after the size check. Without
             // it the client gets nullopt rather than an empty description.
             if (w.positional.size() > 2) description = w.positional[2];
             return client.place_bid(
                 whole_number(w.positional[0], "PROJECT_ID"), real_number(w.positional[1], "AMOUNT"), description,
                 milestone ? small_whole_number(*milestone, "--milestone-percentage") : 20);
         }},
        {"update-bid", "update-bid BID_ID AMOUNT", 2, 2, {},
         [](FreelancerClient& client, const Words& w) {
             return client.update_bid(whole_number(w.positional[0], "BID_ID"), real_number(w.positional[1], "AMOUNT"));
         }},
    };
    return table;
}

// Matches the name exactly, including case, and returns null for an unknown one. The pointer
// refers to the static table and needs no release.
const Operation* find_operation(const std::string& name) {
    for (const auto& operation : operations()) {
        if (operation.name == name) return &operation;
    }
    return nullptr;
}

// Runs the call on a loop of its own; the client is closed whichever way it ends.
json::value run_operation(const Operation& operation, const Words& words) {
    // Comes before the client is built and runs inside run_api's try block, so an exception from
    // here is printed as an error object too.
    shared::load_library();
    // Declared before the client, so it is destroyed after it.
    asio::io_context loop;
    FreelancerClient client;
    try {
        // The task holds references to the client and the words; both outlive it because this call
        // returns only once the task has ended.
        auto result = run_until_done(loop, operation.call(client, words));
        client.close();
        return result;
    } catch (...) {
        client.close();
        // The bare throw keeps the exception's own type, which run_api needs to tell a UsageError
        // from a failed operation.
        throw;
    }
}

// Goes from the cheapest check to the real call: operation name, options, word count, then the
// request. Number conversion happens only inside the call, so a UsageError can still arrive from
// run_operation and gives the usage status all the same.
int run_api(Arguments args) {
    if (args.empty()) return usage_error(api_command(), "which operation? (search, project, bids, ...)");
    const auto* operation = find_operation(args[0]);
    if (!operation) return usage_error(api_command(), fmt::format("unknown operation '{}'", args[0]));
    Words words;
    try {
        words = Words::split(args.subspan(1), operation->options);
        // Counted after the split, so options do not add to it: "bid 5 100 --milestone-percentage
        // 10" has two positional words, within the 2 to 3 allowed.
        if (words.positional.size() < operation->min_positional || words.positional.size() > operation->max_positional)
            throw UsageError(fmt::format("usage: api {}", operation->usage));
        // Log lines go to standard error so that standard output carries nothing but the JSON.
        log::setup_console(log::Level::info, stderr);
        // The operation finishes before anything is printed, so when it throws, the error object
        // is the only JSON on standard output.
        fmt::print("{}\n", ostrelle::json::encode_ascii(run_operation(*operation, words)));
        std::fflush(stdout);
        return EXIT_DONE;
    } catch (const UsageError& error) {
        // This handler must stand before the general one: UsageError derives from std::exception
        // and would otherwise end as a failed operation with status 1.
        return usage_error(api_command(), error.what());
    } catch (const std::exception& error) {
        // The text goes out twice, as JSON for a script and as a plain line on standard error for
        // a person.
        fmt::print("{}\n", ostrelle::json::encode_ascii(json::object{{"error", error.what()}}));
        std::fflush(stdout);
        fmt::print(stderr, "{}\n", error.what());
        return EXIT_OPERATION_FAILED;
    }
}

}  // namespace

const Subcommand& api_command() {
    // A function-local static, so the returned reference stays valid and run_api can ask for it
    // again when it reports a usage error.
    static const Subcommand command{
        "api",
        "call the marketplace REST API once and print its JSON result",
        "Usage: bid_worker_tool api OPERATION [ARGUMENTS...]\n"
        "\n"
        "Runs one operation of the marketplace API client and prints its JSON result on\n"
        "standard output. The token and user id come from FREELANCER_API_TOKEN and\n"
        "FREELANCER_USER_ID (environment or .env), the marketplace origin from\n"
        "FREELANCER_BASE (default https://www.freelancer.com). A failure prints {\"error\":\n"
        "TEXT} on standard output and its text on standard error, and exits with status 1\n"
        "(2 on a usage error).\n"
        "\n"
        "Operations:\n"
        "  search QUERY [--limit N] [--min-budget X] [--type T]   active projects\n"
        "  project PROJECT_ID                                     one project\n"
        "  bids PROJECT_ID                                        the bids on a project\n"
        "  my-bids                                                the account's own bids\n"
        "  awarded                                                the account's active projects\n"
        "  messages THREAD_ID                                     the messages of a thread\n"
        "  thread PROJECT_ID OWNER_ID                             the project's thread id, created if needed (or null)\n"
        "  create-thread PROJECT_ID OWNER_ID                      a new thread with the owner\n"
        "  post THREAD_ID MESSAGE                                 posts a message\n"
        "  bid PROJECT_ID AMOUNT [DESCRIPTION] [--milestone-percentage N]\n"
        "                                                         places a bid (default text: the standard intro)\n"
        "  update-bid BID_ID AMOUNT                               changes a bid's amount and replaces its text\n"
        "                                                         with the standard intro\n"
        "\n"
        "Options go anywhere after the operation, as --name value or --name=value. After --\n"
        "every word is an argument, so a message or query may start with --:\n"
        "  bid_worker_tool api post 77 -- \"--urgent-- can you start today?\"\n",
        run_api,
    };
    return command;
}

}  // namespace ostrelle::tool
