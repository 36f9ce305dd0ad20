#pragma once
// The install self-check: every component the library family is built on must load.
// A failed check is logged on shared.install_check, optionally reported to Sentry,
// and ends the start of the host with InstallError.
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelle::shared {

struct Component {
    enum class Kind {
        shared_object,  // loaded with dlopen by its soname
        built_in,       // compiled into this program
    };
    std::string role;
    std::string name;  // the soname, or the built-in part's name
    Kind kind = Kind::shared_object;
    // The Debian package that installs a shared object; what a person acts on.
    std::string package;
};

// The twelve roles in check order, each with the component that serves it here.
const std::vector<Component>& required_components();

// The names of the components in OSTRELLE_INSTALL_CHECK_HIDE (comma-separated): the
// check looks for them under a name that cannot exist, so tests can make them missing.
std::vector<std::string> hidden_component_names();

// The components that cannot be loaded, in list order.
std::vector<Component> missing_components(const std::vector<Component>& components,
                                          const std::vector<std::string>& hidden = {});

// One name per missing component, in list order, each naming every role it serves
// once and what to install: "SQL toolkit and database-migration tool (libpq.so.5 from
// the Debian package libpq5)"; a built-in part: "Sentry client (built-in ostrelle-sentry)".
std::vector<std::string> missing_names(const std::vector<Component>& missing);

// "ostrelle-shared v{version}: missing dependencies: {names}"
std::string missing_dependencies_message(std::string_view version, const std::vector<std::string>& missing);

// A required component is missing; what() is the check's message.
class InstallError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Sends a failed check to Sentry: initialise the client with dsn and release unless it
// is initialised already, then capture message as an event of level "error".
using InstallFailureReport =
    std::function<void(const std::string& dsn, const std::string& release, const std::string& message)>;

struct InstallCheck {
    std::vector<Component> components = required_components();
    std::vector<std::string> hidden = hidden_component_names();
    std::string version;
    // The Sentry DSN as the process environment has it ("" when absent).
    std::string sentry_dsn;
    InstallFailureReport report;
};

// Returns quietly when nothing is missing; otherwise logs the message at ERROR, reports
// it when sentry_dsn is set (a failure of the report is ignored) and throws InstallError.
void validate_install(const InstallCheck& check);

}  // namespace ostrelle::shared
