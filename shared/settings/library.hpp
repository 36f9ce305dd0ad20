#pragma once
// The library's start-up, run by a host before it uses anything else of the library:
// the install self-check, then the process's settings.
#include "shared/settings/config.hpp"
#include "shared/settings/install_check.hpp"

namespace ostrelle::shared {

// How a failed self-check reaches Sentry: by default telemetry's
// report_install_failure; tests put their own in its place.
void set_install_failure_report(InstallFailureReport report);

// Runs the self-check (once per process: after a success later calls skip it) and
// builds the settings. Throws InstallError when a component is missing and
// SettingsError when the settings cannot be read.
const Settings& load_library();

}  // namespace ostrelle::shared
