#pragma once
// The shared settings: one record per process, each key taken from the environment
// (name matched without regard to case), else from ./.env, else from its default.
// Values from .env never enter the process environment.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ostrelle::shared {

// Default hosts of the system's services (see shared/README.md).
inline constexpr std::string_view DEFAULT_PROJECT_SERVER_HOST = "ostrelle.example.com";
inline constexpr std::string_view DEFAULT_REQUIREMENTS_HOST = "requirements.ostrelle.example.com";
inline constexpr std::string_view DEFAULT_SIGNNOW_API_HOST = "api.signnow.com";

// A whole number when nothing is given, else the given text (digits stay text).
using UserId = std::variant<std::int64_t, std::string>;

struct Settings {
    std::string database_url = "postgresql://localhost:5432/ostrelle";
    std::string anthropic_api_key;
    std::string freelancer_api_token;
    UserId freelancer_user_id = std::int64_t{0};
    std::string github_token;
    std::string gcp_project_id;
    std::string apns_key_path;
    std::string apns_key_id;
    std::string apns_team_id;
    std::string apns_bundle_id;
    std::string agent_api_key;
    std::string projects_api_url = "https://ostrelle.example.com";
    std::string google_oauth_client_id;
    std::string google_oauth_client_secret;
    std::string signnow_api_key;
    std::string signnow_api_base_url = "https://api.signnow.com";
    // Placeholder: each deployment sets its own template.
    std::string signnow_template_id = "0000000000000000000000000000000000000000";
    std::string sentry_dsn;
    std::string sentry_auth_token;
    std::string sentry_org_slug = "sentry";
    std::string ws_url = "wss://ostrelle.example.com/ws/agent";
    std::string resend_api_key;
    std::string intake_upload_dir = "/opt/ostrelle/uploads/intake";
    std::string requirements_api_url = "https://requirements.ostrelle.example.com";
    std::string requirements_database_url = "postgresql://localhost:5432/db_requirement";
};

// The key names in declaration order.
const std::vector<std::string_view>& settings_keys();

// Building the settings failed (an unreadable or non-UTF-8 settings file).
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// name=value pairs in the environment's own order.
using EnvironmentEntries = std::vector<std::pair<std::string, std::string>>;
EnvironmentEntries process_environment_entries();

// Builds a record from the given environment and settings file; a missing file is
// no error. Throws SettingsError.
Settings read_settings(const EnvironmentEntries& environment, const std::filesystem::path& dotenv_path);

// The process's one instance: built on the first call from the process environment
// and ./.env, the same instance on every later call. Throws SettingsError when the
// first build fails (and tries again on the next call).
const Settings& get_settings();

// Delivery period in days of the marketplace API client's bids.
inline constexpr int BID_PERIOD_DAYS = 1;

inline constexpr std::string_view BID_INTRO =
    "Hi, I\u2019m Orvisa \u2014 I\u2019ve spent 20+ years in software development, working across everything "
    "from low-level embedded systems to modern full-stack web applications. I\u2019m language-agnostic and "
    "pick the right tool for the job.";

inline constexpr std::string_view BID_CLOSING =
    "I\u2019m pricing this project competitively while I build up my profile on Freelancer.com \u2014 a great "
    "first review matters more to me than the largest possible fee, so you\u2019ll get my full attention and "
    "my best work.\n"
    "Thank you for considering me.\n"
    "\u2014 Orvisa";

}  // namespace ostrelle::shared
