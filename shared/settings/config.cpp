// The shared settings: environment, then .env, then defaults.
#include "shared/settings/config.hpp"

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "runtime/text.hpp"

// Builds the Settings record by walking one table of key names and looking each up in two maps
// with lower-cased names, one from the environment and one parsed from the settings file. A key
// found in neither keeps the default of its Settings member, and names outside the table are
// ignored. read_settings works only on its arguments, while get_settings feeds it the process
// environment and ./.env and keeps the result. Later changes to either source are therefore not
// seen through get_settings.
extern char** environ;

namespace ostrelle::shared {

namespace {

using TextMember = std::string Settings::*;

// Ties a key name to the Settings member it fills, so that one loop can assign all the text keys.
struct KeySlot {
    std::string_view name;
    TextMember member;  // null for freelancer_user_id, the one non-text key
};

const std::vector<KeySlot>& key_slots() {
    // Names must be lower case, because look-ups run against lower-cased names. A Settings member
    // without a row here would always keep its default. The row order is also the order
    // settings_keys() reports.
    static const std::vector<KeySlot> slots = {
        {"database_url", &Settings::database_url},
        {"anthropic_api_key", &Settings::anthropic_api_key},
        {"freelancer_api_token", &Settings::freelancer_api_token},
        {"freelancer_user_id", nullptr},
        {"github_token", &Settings::github_token},
        {"gcp_project_id", &Settings::gcp_project_id},
        {"apns_key_path", &Settings::apns_key_path},
        {"apns_key_id", &Settings::apns_key_id},
        {"apns_team_id", &Settings::apns_team_id},
        {"apns_bundle_id", &Settings::apns_bundle_id},
        {"agent_api_key", &Settings::agent_api_key},
        {"projects_api_url", &Settings::projects_api_url},
        {"google_oauth_client_id", &Settings::google_oauth_client_id},
        {"google_oauth_client_secret", &Settings::google_oauth_client_secret},
        {"signnow_api_key", &Settings::signnow_api_key},
        {"signnow_api_base_url", &Settings::signnow_api_base_url},
        {"signnow_template_id", &Settings::signnow_template_id},
        {"sentry_dsn", &Settings::sentry_dsn},
        {"sentry_auth_token", &Settings::sentry_auth_token},
        {"sentry_org_slug", &Settings::sentry_org_slug},
        {"ws_url", &Settings::ws_url},
        {"resend_api_key", &Settings::resend_api_key},
        {"intake_upload_dir", &Settings::intake_upload_dir},
        {"requirements_api_url", &Settings::requirements_api_url},
        {"requirements_database_url", &Settings::requirements_database_url},
    };
    return slots;
}

// Lower-cased name -> value; a later entry of the same name replaces an earlier one.
using ValuesByName = std::map<std::string, std::string, std::less<>>;

std::string_view trim(std::string_view s) {
    // "\r" is in the set so that files with CRLF line ends parse like others; getline has already
    // removed the "\n".
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

std::string unquote_double(std::string_view body) {
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\\' && i + 1 < body.size()) {
            const char next = body[++i];
            switch (next) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                // An unknown escape loses only its backslash, which also covers \" and \\: the
                // first gives a quote, the second a single backslash.
                default: out += next; break;
            }
        } else {
            out += body[i];
        }
    }
    return out;
}

// The value part of "NAME=value": quotes removed; an unquoted value ends before a
// " #" comment.
std::string parse_value(std::string_view raw) {
    raw = trim(raw);
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'')) {
        const char quote = raw.front();
        std::size_t close = std::string_view::npos;
        for (std::size_t i = 1; i < raw.size(); ++i) {
            // Skips the escaped character so that \" does not end the value. Single-quoted text
            // has no escapes, so a backslash there is an ordinary character.
            if (quote == '"' && raw[i] == '\\') {
                ++i;
                continue;
            }
            if (raw[i] == quote) {
                close = i;
                break;
            }
        }
        // Whatever follows the closing quote is dropped: "a b" # note gives a b. Without a closing
        // quote the value is treated as unquoted and keeps its opening quote.
        if (close != std::string_view::npos) {
            const auto body = raw.substr(1, close - 1);
            return quote == '"' ? unquote_double(body) : std::string(body);
        }
    }
    // Starts at 1 because each "#" is judged by the character before it: a#b stays whole, while a
    // #b gives a.
    for (std::size_t i = 1; i < raw.size(); ++i)
        if (raw[i] == '#' && (raw[i - 1] == ' ' || raw[i - 1] == '\t')) return std::string(trim(raw.substr(0, i)));
    return std::string(raw);
}

std::optional<ValuesByName> read_dotenv(const std::filesystem::path& path) {
    // The error_code overload does not throw, so a path that is missing, cannot be examined or is
    // a directory counts as no file.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SettingsError(fmt::format("Cannot read the settings file {}: it exists but cannot be opened",
                                             path.string()));
    std::ostringstream buffer;
    buffer << in.rdbuf();
    std::string content = buffer.str();
    if (!text::is_valid_utf8(content))
        throw SettingsError(fmt::format("Cannot read the settings file {}: it is not valid UTF-8 text", path.string()));
    // Drops a UTF-8 byte order mark, which would otherwise become part of the first name and keep
    // it from matching its key.
    if (content.starts_with("\xEF\xBB\xBF")) content.erase(0, 3);

    ValuesByName values;
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
        std::string_view rest = trim(line);
        if (rest.empty() || rest.front() == '#') continue;
        if (rest.starts_with("export ")) rest = trim(rest.substr(7));
        // Splits at the first "=", so a value may itself contain "=", as URLs with a query do.
        // Lines without one are skipped without an error.
        const auto eq = rest.find('=');
        if (eq == std::string_view::npos) continue;
        const auto name = trim(rest.substr(0, eq));
        if (name.empty()) continue;
        values[text::to_lower_ascii(name)] = parse_value(rest.substr(eq + 1));
    }
    return values;
}

ValuesByName lower_cased(const EnvironmentEntries& environment) {
    ValuesByName values;
    // Names that differ only in case collapse into one key, and the entry that comes last in the
    // environment wins.
    for (const auto& [name, value] : environment) values[text::to_lower_ascii(name)] = value;
    return values;
}

}  // namespace

const std::vector<std::string_view>& settings_keys() {
    static const std::vector<std::string_view> keys = [] {
        std::vector<std::string_view> names;
        // The views point at the string literals of the table, so they stay valid for the whole
        // process.
        for (const auto& slot : key_slots()) names.push_back(slot.name);
        return names;
    }();
    return keys;
}

EnvironmentEntries process_environment_entries() {
    EnvironmentEntries entries;
    // The array ends with a null pointer, and environ itself may be null when the environment has
    // been cleared.
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const auto eq = text.find('=');
        if (eq == std::string_view::npos) continue;
        entries.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return entries;
}

Settings read_settings(const EnvironmentEntries& environment, const std::filesystem::path& dotenv_path) {
    const ValuesByName from_environment = lower_cased(environment);
    // The file is read even when the environment supplies every key, so an unreadable file fails
    // the build regardless.
    const ValuesByName from_file = read_dotenv(dotenv_path).value_or(ValuesByName{});

    Settings settings;
    for (const auto& slot : key_slots()) {
        const std::string* value = nullptr;
        // Presence decides, not content: a variable set to an empty string still beats the file
        // and replaces the default with "".
        if (auto it = from_environment.find(slot.name); it != from_environment.end()) {
            value = &it->second;
        } else if (auto in_file = from_file.find(slot.name); in_file != from_file.end()) {
            value = &in_file->second;
        }
        if (!value) continue;
        // The user id is stored as text even when it is all digits; only the untouched default is
        // a number.
        if (slot.member)
            settings.*slot.member = *value;
        else
            settings.freelancer_user_id = *value;
    }
    return settings;
}

namespace {

// Absolute where possible, so that an error names the file fully.
std::filesystem::path dotenv_in_working_directory() {
    std::error_code ec;
    auto path = std::filesystem::absolute(".env", ec);
    return ec ? std::filesystem::path(".env") : path;
}

}  // namespace

const Settings& get_settings() {
    static std::mutex guard;
    static std::unique_ptr<const Settings> instance;
    // Held during the whole build, so threads racing on the first call wait for a single result.
    // If the build throws, instance stays null and the lock is released, which is what lets the
    // next call try again. Once set, instance is never replaced, so returned references stay valid
    // after the lock is gone.
    const std::lock_guard lock(guard);
    if (!instance)
        instance = std::make_unique<const Settings>(
            read_settings(process_environment_entries(), dotenv_in_working_directory()));
    return *instance;
}

}  // namespace ostrelle::shared
