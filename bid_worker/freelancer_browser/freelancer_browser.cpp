// The browser session: set-up, start/stop, login test, pop-up sweep, screenshots
// and the selector cascade.
#include "bid_worker/freelancer_browser/freelancer_browser.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "bid_worker/freelancer_browser/helpers.hpp"
#include "bid_worker/freelancer_browser/selector_lists.hpp"
#include "runtime/log.hpp"

namespace ostrelle::bid_worker {

const std::vector<std::string> POPUP_SELECTORS = {
    R"(button:has-text("Continue"))", R"(button:has-text("Accept"))",  R"(button:has-text("Got it"))",
    R"(button:has-text("OK"))",       R"(button:has-text("Close"))",   R"(button:has-text("Dismiss"))",
    R"(button:has-text("No thanks"))", R"([aria-label="Close"])",      ".modal button.btn-primary",
    ".modal .close",                  ".popup-close",                  ".cookie-consent button",
};

namespace {

void create_private_directory(const std::filesystem::path& dir) {
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) == 0) return;
    const int error = errno;
    if (error == EEXIST && std::filesystem::is_directory(dir)) return;
    throw std::filesystem::filesystem_error("cannot create the browser profile directory", dir,
                                            std::error_code(error, std::generic_category()));
}

}  // namespace

BrowserSettings browser_settings(const WorkerConfig& config) {
    return BrowserSettings{config.SCREENSHOT_DIR, config.BROWSER_DATA_DIR, config.FREELANCER_BASE, config.HEADLESS};
}

void create_browser_directories(const BrowserSettings& settings) {
    std::filesystem::create_directories(settings.SCREENSHOT_DIR);
    create_private_directory(settings.BROWSER_DATA_DIR);
}

FreelancerBrowser::FreelancerBrowser(BrowserSettings settings, BrowserTimings timings)
    : settings_(std::move(settings)), timings_(timings) {}

FreelancerBrowser::~FreelancerBrowser() = default;

browser::Page& FreelancerBrowser::page() const {
    if (!page_) throw browser::DriverError("The browser is not started");
    return *page_;
}

std::optional<std::string> FreelancerBrowser::browser_exit() const {
    if (!context_) return std::nullopt;
    return context_->unexpected_exit();
}

task<void> FreelancerBrowser::start() {
    driver_ = co_await browser::Driver::start();
    browser::LaunchOptions options;
    options.profile_dir = settings_.BROWSER_DATA_DIR;
    options.headless = settings_.HEADLESS;
    options.viewport_width = 1280;
    options.viewport_height = 900;
    try {
        context_ = co_await driver_->launch_persistent_context(options);
    } catch (const browser::SessionTakenError& e) {
        // Not a start-up hiccup: someone on this host may hold the account's cookies.
        browser_logger().error("Security: {}", e.what());
        throw;
    }
    auto pages = context_->pages();
    // No co_await inside ?:, && or a range-for head: GCC 12 destroys such temporaries twice.
    if (pages.empty()) {
        page_ = co_await context_->new_page();
    } else {
        page_ = pages.front();
    }

    // The handler only starts the acceptance; nobody waits for it or looks at how it went.
    auto executor = co_await asio::this_coro::executor;
    context_->on_dialog([executor](std::shared_ptr<browser::Dialog> dialog) {
        spawn(executor, [](std::shared_ptr<browser::Dialog> d) -> task<void> { co_await d->accept(); }(dialog));
    });
    browser_logger().info("Browser started");
}

task<void> FreelancerBrowser::stop() {
    if (context_) co_await context_->close();
    if (driver_) co_await driver_->stop();
    browser_logger().info("Browser stopped");
}

task<bool> FreelancerBrowser::check_login() {
    std::exception_ptr failure;
    try {
        co_await page().go_to(settings_.FREELANCER_BASE + "/dashboard", timings_.login_check_navigation);
        co_await page().wait_for_load_state("networkidle", timings_.login_check_idle);
        if (lower_contains(co_await page().url(), "login")) {
            browser_logger().error("Session expired \u2014 need to re-login");
            co_await _screenshot("login_required");
            co_return false;
        }
        browser_logger().info("Session valid");
        co_return true;
    } catch (...) {
        rethrow_if_cancelled();
        failure = std::current_exception();
    }
    browser_logger().error("Login check failed: {}", log::error_message(failure));
    co_return false;
}

task<void> FreelancerBrowser::dismiss_popups() {
    for (const auto& selector : POPUP_SELECTORS) {
        bool clicked = false;
        try {
            // The wait gives only a visible element, so it is the visibility check too.
            auto element = co_await page().wait_for_selector(selector, timings_.popup_wait);
            co_await element.click();
            clicked = true;
        } catch (...) {
            rethrow_if_cancelled();
        }
        if (clicked) {
            browser_logger().info("Dismissed popup via: {}", selector);
            co_await sleep_for(timings_.popup_pause);
        }
    }
}

task<std::optional<std::string>> FreelancerBrowser::_screenshot(std::string name) {
    if (!page_) co_return std::nullopt;
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    const auto stem = fmt::format("{:%Y%m%d_%H%M%S}_{}", fmt::gmtime(now), name);
    // Screenshots are never deleted, so a second shot of one name within the same
    // second gets a number rather than overwriting the first.
    auto path = settings_.SCREENSHOT_DIR / (stem + ".png");
    for (int copy = 2; std::filesystem::exists(path); ++copy)
        path = settings_.SCREENSHOT_DIR / fmt::format("{}_{}.png", stem, copy);
    co_await page().screenshot(path);
    browser_logger().info("Screenshot saved: {}", path.string());
    co_return path.string();
}

task<std::optional<FreelancerBrowser::Found>> FreelancerBrowser::first_visible(
    const std::vector<std::string>& selectors) {
    for (const auto& selector : selectors) {
        try {
            // The wait gives only a visible element, so it is the visibility check too.
            // Named first: GCC 12 frees a co_await's result twice inside a braced co_return.
            auto element = co_await page().wait_for_selector(selector, timings_.cascade_wait);
            co_return Found{std::move(element), selector};
        } catch (...) {
            rethrow_if_cancelled();
        }
    }
    co_return std::nullopt;
}

task<std::optional<browser::Element>> FreelancerBrowser::_try_selectors(const std::vector<std::string>& selectors) {
    auto found = co_await first_visible(selectors);
    if (!found) co_return std::nullopt;
    co_return std::move(found->element);
}

}  // namespace ostrelle::bid_worker
