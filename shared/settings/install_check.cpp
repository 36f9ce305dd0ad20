// The install self-check of the components the library is built on.
#include "shared/settings/install_check.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace ostrelle::shared {

namespace {

using Kind = Component::Kind;

// A name no file or built-in part can have: what a hidden component is looked for as.
constexpr std::string_view HIDDEN_SUFFIX = ".hidden-by-OSTRELLE_INSTALL_CHECK_HIDE";

bool loads(const Component& component, bool hidden) {
    if (component.kind == Kind::built_in) return !hidden;
    const std::string soname = hidden ? component.name + std::string(HIDDEN_SUFFIX) : component.name;
    // RTLD_NOLOAD is not used: a library already mapped into the process loads again at
    // no cost, and one that is missing on disk fails here as it would for a host.
    void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    ::dlclose(handle);
    return true;
}

}  // namespace

const std::vector<Component>& required_components() {
    static const std::vector<Component> components = {
        {"SQL toolkit", "libpq.so.5", Kind::shared_object, "libpq5"},
        {"data-validation library", "libboost_json.so.1.81.0", Kind::shared_object, "libboost-json1.81.0"},
        {"settings loader", "ostrelle-settings", Kind::built_in, {}},
        {"language-model API client", "libboost_url.so.1.81.0", Kind::shared_object, "libboost-url1.81.0"},
        {"HTTP client", "boost-beast-http", Kind::built_in, {}},
        {"retry library", "boost-asio-timers", Kind::built_in, {}},
        {".env loader", "ostrelle-dotenv", Kind::built_in, {}},
        {"JSON Web Token library", "libcrypto.so.3", Kind::shared_object, "libssl3"},
        {"cryptography library", "libssl.so.3", Kind::shared_object, "libssl3"},
        {"WebSocket client", "boost-beast-websocket", Kind::built_in, {}},
        {"Sentry client", "ostrelle-sentry", Kind::built_in, {}},
        {"database-migration tool", "libpq.so.5", Kind::shared_object, "libpq5"},
    };
    return components;
}

std::vector<std::string> hidden_component_names() {
    std::vector<std::string> names;
    const char* value = std::getenv("OSTRELLE_INSTALL_CHECK_HIDE");
    if (!value) return names;
    std::string_view rest(value);
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const auto name = rest.substr(0, comma);
        if (!name.empty()) names.emplace_back(name);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return names;
}

std::vector<Component> missing_components(const std::vector<Component>& components,
                                          const std::vector<std::string>& hidden) {
    std::vector<Component> missing;
    for (const auto& component : components) {
        const bool is_hidden = std::find(hidden.begin(), hidden.end(), component.name) != hidden.end();
        if (!loads(component, is_hidden)) missing.push_back(component);
    }
    return missing;
}

std::vector<std::string> missing_names(const std::vector<Component>& missing) {
    // One entry per component: a library that serves two roles is one thing to install.
    std::vector<std::string> names;
    std::vector<std::string> seen;
    for (const auto& component : missing) {
        if (std::find(seen.begin(), seen.end(), component.name) != seen.end()) continue;
        seen.push_back(component.name);
        std::vector<std::string> roles;
        for (const auto& other : missing)
            if (other.name == component.name) roles.push_back(other.role);
        const auto what = component.kind == Kind::built_in
                              ? fmt::format("built-in {}", component.name)
                              : fmt::format("{} from the Debian package {}", component.name, component.package);
        names.push_back(fmt::format("{} ({})", fmt::join(roles, " and "), what));
    }
    return names;
}

std::string missing_dependencies_message(std::string_view version, const std::vector<std::string>& missing) {
    return fmt::format("ostrelle-shared v{}: missing dependencies: {}", version, fmt::join(missing, ", "));
}

void validate_install(const InstallCheck& check) {
    auto& logger = log::get_logger("shared.install_check");
    const auto missing = missing_components(check.components, check.hidden);
    if (missing.empty()) return;

    const std::string message = missing_dependencies_message(check.version, missing_names(missing));
    logger.error(message);
    if (!check.sentry_dsn.empty() && check.report) {
        try {
            check.report(check.sentry_dsn, fmt::format("ostrelle-shared@{}", check.version), message);
        } catch (...) {
            // The start fails below in any case; a Sentry outage must not hide why.
        }
    }
    throw InstallError(message);
}

}  // namespace ostrelle::shared
