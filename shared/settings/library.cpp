// The library's start-up: install self-check, then settings.
#include "shared/settings/library.hpp"

#include <cstdlib>

#include "shared/telemetry/sentry.hpp"
#include "shared/settings/version.hpp"

namespace ostrelle::shared {

namespace {

InstallFailureReport& install_failure_report() {
    static InstallFailureReport report = report_install_failure;
    return report;
}

bool& install_checked() {
    static bool checked = false;
    return checked;
}

}  // namespace

void set_install_failure_report(InstallFailureReport report) { install_failure_report() = std::move(report); }

const Settings& load_library() {
    if (!install_checked()) {
        InstallCheck check;
        check.version = package_version();
        // Straight from the environment: the settings and .env play no part here.
        const char* dsn = std::getenv("SENTRY_DSN");
        check.sentry_dsn = dsn ? dsn : "";
        check.report = install_failure_report();
        validate_install(check);
        install_checked() = true;
    }
    return get_settings();
}

}  // namespace ostrelle::shared
