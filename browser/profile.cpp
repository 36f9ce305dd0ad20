// Profile preparation before a launch: directory, preferences, stale files, the lock test.
#include "browser/profile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "browser/driver.hpp"
#include "runtime/log.hpp"

namespace ostrelle::browser {

namespace fs = std::filesystem;

namespace {

// Keeps Firefox quiet on the network and free of first-run interruptions; a driven
// browser must only fetch what the pages ask for.
constexpr const char* USER_PREFS[][2] = {
    {"app.update.auto", "false"},
    {"app.update.enabled", "false"},
    {"app.update.checkInstallTime", "false"},
    {"app.update.disabledForTesting", "true"},
    {"app.normandy.enabled", "false"},
    {"app.normandy.api_url", "\"\""},
    {"app.shield.optoutstudies.enabled", "false"},
    {"browser.aboutwelcome.enabled", "false"},
    {"browser.discovery.enabled", "false"},
    {"browser.newtabpage.enabled", "false"},
    {"browser.newtabpage.activity-stream.feeds.system.topstories", "false"},
    {"browser.newtabpage.activity-stream.feeds.telemetry", "false"},
    {"browser.newtabpage.activity-stream.telemetry", "false"},
    {"browser.ping-centre.telemetry", "false"},
    {"browser.safebrowsing.blockedURIs.enabled", "false"},
    {"browser.safebrowsing.downloads.enabled", "false"},
    {"browser.safebrowsing.downloads.remote.enabled", "false"},
    {"browser.safebrowsing.malware.enabled", "false"},
    {"browser.safebrowsing.phishing.enabled", "false"},
    {"browser.safebrowsing.provider.google.updateURL", "\"\""},
    {"browser.safebrowsing.provider.google4.updateURL", "\"\""},
    {"browser.safebrowsing.provider.mozilla.updateURL", "\"\""},
    {"browser.search.update", "false"},
    {"browser.search.geoip.url", "\"\""},
    {"browser.sessionstore.resume_from_crash", "false"},
    {"browser.shell.checkDefaultBrowser", "false"},
    {"browser.startup.homepage", "\"about:blank\""},
    {"browser.startup.homepage_override.mstone", "\"ignore\""},
    {"browser.startup.page", "0"},
    {"browser.tabs.warnOnClose", "false"},
    {"browser.tabs.warnOnCloseOtherTabs", "false"},
    {"browser.topsites.contile.enabled", "false"},
    {"browser.uitour.enabled", "false"},
    {"browser.urlbar.suggest.searches", "false"},
    {"captivedetect.canonicalURL", "\"\""},
    {"network.captive-portal-service.enabled", "false"},
    {"network.connectivity-service.enabled", "false"},
    {"network.dns.disablePrefetch", "true"},
    {"network.http.speculative-parallel-limit", "0"},
    {"network.prefetch-next", "false"},
    {"datareporting.healthreport.uploadEnabled", "false"},
    {"datareporting.policy.dataSubmissionEnabled", "false"},
    {"datareporting.policy.dataSubmissionPolicyBypassNotification", "true"},
    {"toolkit.telemetry.enabled", "false"},
    {"toolkit.telemetry.unified", "false"},
    {"toolkit.telemetry.archive.enabled", "false"},
    {"toolkit.telemetry.server", "\"\""},
    {"toolkit.telemetry.reportingpolicy.firstRun", "false"},
    {"toolkit.startup.max_resumed_crashes", "-1"},
    {"extensions.update.enabled", "false"},
    {"extensions.getAddons.cache.enabled", "false"},
    {"extensions.blocklist.enabled", "false"},
    {"extensions.systemAddon.update.enabled", "false"},
    {"services.settings.server", "\"http://127.0.0.1:9/\""},
    {"services.sync.enabled", "false"},
    {"messaging-system.rsexperimentloader.enabled", "false"},
    {"nimbus.disabled", "true"},
    {"identity.fxaccounts.enabled", "false"},
    {"geo.provider.network.url", "\"\""},
    {"media.gmp-manager.url", "\"\""},
    {"media.gmp-gmpopenh264.enabled", "false"},
    {"security.OCSP.enabled", "0"},
    {"security.remote_settings.crlite_filters.enabled", "false"},
    {"security.remote_settings.intermediates.enabled", "false"},
    {"dom.disable_open_during_load", "false"},
    {"dom.max_script_run_time", "0"},
    {"general.useragent.updates.enabled", "false"},
    {"privacy.trackingprotection.enabled", "false"},
    {"signon.rememberSignons", "false"},
    {"browser.download.panel.shown", "true"},
    {"remote.prefs.recommended", "true"},
    // Sized for one page of automation: many accounts share a machine, so each process
    // less counts. Figures per account: PSS of the process that goes, measured by
    // bench/worker/fleet_bench in a fleet of five workers.
    // No content processes started ahead of need: three processes fewer, 28 MiB.
    {"dom.ipc.processPrelaunch.enabled", "false"},
    // No process kept for about: pages once none shows one: one process fewer, 13 MiB.
    {"dom.ipc.keepProcessesAlive.privilegedabout", "0"},
    // Networking in the main process: one process fewer, 3 MiB.
    {"network.process.enabled", "false"},
    // Add-ons from the profile only: none of the extensions built into Firefox (form
    // autofill, picture-in-picture, new tab, web-compatibility fixes for a list of other
    // sites, search detection, IP protection) is started, nor the default theme's record.
    // Fleet of five: 31 MiB less per account waiting (249 -> 218), 1.1 CPU s less per bid
    // and message; a fresh profile's start takes 0.85 s of CPU less and is ready 0.2 s
    // sooner. A windowed Firefox draws the same pixels.
    {"extensions.enabledScopes", "1"},
    // The caret stops blinking after ten blinks, as on a GTK desktop: the address bar's
    // caret otherwise repaints the window twice a second while the worker waits.
    {"ui.caretBlinkCount", "10"},
};

void check_not_in_use(const fs::path& profile_dir) {
    if (const auto holder = profile_holder(profile_dir)) {
        throw ProfileInUseError(fmt::format(
            "The Firefox profile {} is in use by another Firefox (pid {}); close that browser or choose "
            "another profile directory",
            profile_dir.string(), *holder));
    }
}

void write_user_prefs(const fs::path& profile_dir) {
    const auto path = profile_dir / "user.js";
    std::ofstream out(path, std::ios::trunc);
    for (const auto& [name, value] : USER_PREFS) out << "user_pref(\"" << name << "\", " << value << ");\n";
    out.close();
    if (!out) throw DriverError(fmt::format("Cannot write the Firefox preferences file {}", path.string()));
}

}  // namespace

std::optional<int> profile_holder(const fs::path& profile_dir) {
    const auto lock_path = profile_dir / ".parentlock";
    const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;  // never used, or the lock file is gone with its holder
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const int rc = ::fcntl(fd, F_GETLK, &probe);
    ::close(fd);
    if (rc == 0 && probe.l_type != F_UNLCK) return probe.l_pid;
    return std::nullopt;
}

void prepare_profile(const fs::path& profile_dir) {
    std::error_code ec;
    if (!fs::exists(profile_dir, ec)) {
        fs::create_directories(profile_dir, ec);
        if (ec) {
            throw DriverError(fmt::format("Cannot create the Firefox profile directory {}: {}", profile_dir.string(),
                                          ec.message()));
        }
    } else if (!fs::is_directory(profile_dir, ec)) {
        throw DriverError(fmt::format("The Firefox profile path {} is not a directory", profile_dir.string()));
    }
    // The profile holds the account's log-in: only its owner may enter it, whoever made it.
    const auto mode = fs::status(profile_dir, ec).permissions();
    if (!ec && (mode & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
        fs::permissions(profile_dir, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, ec);
        if (ec) {
            log::get_logger("browser.driver")
                .warning("Cannot make the Firefox profile {} private (mode {:o}): {}", profile_dir.string(),
                         static_cast<unsigned>(mode), ec.message());
        }
    }
    check_not_in_use(profile_dir);
    fs::remove(profile_dir / "WebDriverBiDiServer.json", ec);
    write_user_prefs(profile_dir);
}

}  // namespace ostrelle::browser
