#pragma once
// The worker's own configuration, read once at start from the process environment
// only (never from .env).
#include <filesystem>
#include <string>

namespace ostrelle::bid_worker {

struct WorkerConfig {
    std::string API_BASE;          // OSTRELLE_API
    long long POLL_INTERVAL = 30;  // POLL_INTERVAL, seconds
    bool HEADLESS = false;         // HEADLESS
    std::string FREELANCER_BASE;   // marketplace web origin; FREELANCER_BASE overrides
    std::filesystem::path BROWSER_DATA_DIR;
    std::filesystem::path SCREENSHOT_DIR;
};

// Reads the configuration; throws std::invalid_argument on a POLL_INTERVAL that is not
// a whole number.
WorkerConfig load_worker_config();

// The directory that holds the worker's executable.
std::filesystem::path worker_dir();

// The marketplace domain of an origin: its host (with port, when it has one) without a
// leading "www.", lower-cased; "https://www.freelancer.com" gives "freelancer.com".
std::string marketplace_domain(const std::string& origin);

}  // namespace ostrelle::bid_worker
