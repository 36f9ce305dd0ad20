// Reads the worker's configuration from the process environment.
#include "bid_worker/config.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "runtime/text.hpp"

namespace ostrelle::bid_worker {

// Builds the worker's settings from named environment lookups. The loaders read variables only
// through the Environment they are given, which is process_environment() unless the caller passes
// another source. load_worker_config checks values as it goes and throws at the first one it
// refuses, so a caller gets a complete configuration or none. Its base URL check relies on
// marketplace_domain, and its directories start from worker_dir() unless the state variable is
// set.
Environment process_environment() {
    return [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise, hence the
        // temporary copy.
        const char* value = std::getenv(std::string(name).c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
}

long long parse_poll_interval(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    std::string_view number = text;
    // For blank text find_first_not_of gives npos, and min turns that into the full length, so the
    // view becomes empty. On the next line npos + 1 wraps to 0 and keeps it empty.
    number.remove_prefix(std::min(number.find_first_not_of(blanks), number.size()));
    number = number.substr(0, number.find_last_not_of(blanks) + 1);
    const bool negative = number.starts_with('-');
    if (negative || number.starts_with('+')) number.remove_prefix(1);
    // Checked after one sign is removed, so "+-5" is refused here although from_chars would accept
    // the remaining "-5".
    const bool all_digits = !number.empty() && std::all_of(number.begin(), number.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
    // from_chars takes a minus but no plus, so the sign is put back by hand.
    const std::string signed_digits = (negative ? "-" : "") + std::string(number);
    long long value = 0;
    const auto [end, error] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
    // Digits that overflow long long, such as "9223372036854775808", set error and are refused
    // with the same message.
    if (!all_digits || error != std::errc() || end != signed_digits.data() + signed_digits.size())
        throw std::invalid_argument(
            fmt::format("POLL_INTERVAL must be a whole number of seconds, got \"{}\"", text));
    return value;
}

bool parse_headless(std::string_view text) { return text::to_lower_ascii(text) == "true"; }

WorkerConfig load_worker_config(const Environment& env) {
    WorkerConfig config;
    config.API_BASE = env("OSTRELLE_API").value_or(std::string(DEFAULT_API_BASE));
    // Unset keeps the default of 30, while a variable set to the empty text reaches the parser and
    // throws.
    if (const auto interval = env("POLL_INTERVAL")) config.POLL_INTERVAL = parse_poll_interval(*interval);
    if (const auto headless = env("HEADLESS")) config.HEADLESS = parse_headless(*headless);
    config.FREELANCER_BASE = env("FREELANCER_BASE").value_or(std::string(DEFAULT_FREELANCER_BASE));
    // Page addresses are built as origin + path, so a trailing "/" would double.
    while (config.FREELANCER_BASE.ends_with('/')) config.FREELANCER_BASE.pop_back();
    // Without a host the login gate's domain test would pass on any page.
    if (marketplace_domain(config.FREELANCER_BASE).empty())
        throw std::invalid_argument(fmt::format(
            "FREELANCER_BASE must be an absolute URL such as https://www.freelancer.com, got \"{}\"",
            config.FREELANCER_BASE));
    std::filesystem::path dir = worker_dir();
    if (const auto state = env(STATE_DIR_VARIABLE)) {
        dir = *state;
        // A relative path would move with the working directory of whoever starts us.
        if (!dir.is_absolute())
            throw std::invalid_argument(
                fmt::format("{} must be an absolute path such as /var/lib/ostrelle/alice, got \"{}\"",
                            STATE_DIR_VARIABLE, *state));
    }
    config.STATE_DIR = dir;
    config.BROWSER_DATA_DIR = dir / "browser_data";
    config.SCREENSHOT_DIR = dir / "screenshots";
    return config;
}

WorkerKeys load_worker_keys(const Environment& env) {
    return WorkerKeys{
        .AGENT_API_KEY = env("AGENT_API_KEY").value_or(""),
        .PROJECTS_API_URL = env("PROJECTS_API_URL").value_or(std::string(DEFAULT_PROJECTS_API_URL)),
    };
}

// The Linux link to the running executable does not depend on the working directory; read_symlink
// throws when it cannot be read.
std::filesystem::path worker_dir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

std::string marketplace_domain(const std::string& origin) {
    const auto url = boost::urls::parse_uri(origin);
    if (!url) return {};
    std::string host = text::to_lower_ascii(url->encoded_host_and_port());
    if (host.starts_with("www.")) host.erase(0, 4);
    return host;
}

}  // namespace ostrelle::bid_worker
