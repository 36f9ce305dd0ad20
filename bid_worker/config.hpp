#pragma once
// The worker's own configuration, read once at start from the process environment
// only (never from .env). A variable set to the empty text counts as set.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrelle::bid_worker {

// Project server and marketplace hosts used when nothing overrides them.
inline constexpr std::string_view DEFAULT_API_BASE = "https://ostrelle.example.com/api/v1";
inline constexpr std::string_view DEFAULT_PROJECTS_API_URL = "https://ostrelle.example.com";
inline constexpr std::string_view DEFAULT_FREELANCER_BASE = "https://www.freelancer.com";

// Looks a variable up; nullopt when it is not set.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
Environment process_environment();

struct WorkerConfig {
    std::string API_BASE;          // OSTRELLE_API
    long long POLL_INTERVAL = 30;  // POLL_INTERVAL, seconds; 0 or less means no wait
    bool HEADLESS = false;         // HEADLESS
    std::string FREELANCER_BASE;   // marketplace web origin; FREELANCER_BASE overrides
    std::filesystem::path STATE_DIR;         // the instance's state; empty: no state file
    std::filesystem::path BROWSER_DATA_DIR;  // browser_data/ in the state directory
    std::filesystem::path SCREENSHOT_DIR;    // screenshots/ in the state directory
};

// Names the directory that holds browser_data/ and screenshots/; without it they lie
// beside the executable. Deployments point it at their instance's state (systemd's
// StateDirectory, a container's volume), so the programs run from where they are installed.
inline constexpr std::string_view STATE_DIR_VARIABLE = "OSTRELLE_STATE_DIR";

// Reads the configuration; throws std::invalid_argument on a POLL_INTERVAL that is not
// a whole number, a FREELANCER_BASE without a host or an OSTRELLE_STATE_DIR that is
// not an absolute path. A trailing "/" of
// FREELANCER_BASE is dropped.
WorkerConfig load_worker_config(const Environment& env = process_environment());

// A decimal whole number, optionally signed, white space around it allowed.
long long parse_poll_interval(std::string_view text);
// True exactly when the lower-cased text is "true".
bool parse_headless(std::string_view text);

// The two values the worker reads itself once the process is set up.
struct WorkerKeys {
    std::string AGENT_API_KEY;     // AGENT_API_KEY, default empty
    std::string PROJECTS_API_URL;  // PROJECTS_API_URL
};
WorkerKeys load_worker_keys(const Environment& env = process_environment());

// The directory that holds the worker's executable.
std::filesystem::path worker_dir();

// The marketplace domain of an origin: its host (with port, when it has one) without a
// leading "www.", lower-cased; "https://www.freelancer.com" gives "freelancer.com".
std::string marketplace_domain(const std::string& origin);

}  // namespace ostrelle::bid_worker
