// The login gate: the login page, then watching the address until a person has logged in.
#include "bid_worker/login_gate.hpp"

#include <optional>

#include "bid_worker/browser_gone.hpp"
#include "bid_worker/config.hpp"
#include "bid_worker/freelancer_browser/helpers.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"

namespace ostrelle::bid_worker {

bool passes_login_test(std::string_view url, std::string_view domain) {
    const std::string lower = text::to_lower_ascii(url);
    return lower.find("login") == std::string::npos && lower.find(domain) != std::string::npos;
}

namespace {

// The page's address, or nullopt when it cannot be read (the person closed the window,
// say): a failed test of the gate. Only the first failure of a gate is logged.
task<std::optional<std::string>> read_address(BrowserOperations& browser, bool& failure_logged) {
    std::exception_ptr failure;
    try {
        co_return co_await browser.current_url();
    } catch (...) {
        rethrow_if_cancelled();
        failure = std::current_exception();
    }
    stop_if_browser_gone(browser);
    if (!failure_logged) {
        log::get_logger("bidder").warning("Cannot read the login page's address, still waiting: {}",
                                          log::error_message(failure));
        failure_logged = true;
    }
    co_return std::nullopt;
}

}  // namespace

task<bool> run_login_gate(BrowserOperations& browser, const std::string& freelancer_base,
                          const WorkerTimings& timings, std::string announcement) {
    log::get_logger("bidder").info(std::move(announcement));
    std::exception_ptr navigation_failure;
    try {
        co_await browser.go_to(freelancer_base + "/login", timings.login_page_timeout);
    } catch (...) {
        rethrow_if_cancelled();
        navigation_failure = std::current_exception();
    }
    if (navigation_failure) {
        stop_if_browser_gone(browser);
        std::rethrow_exception(navigation_failure);
    }
    const std::string domain = marketplace_domain(freelancer_base);
    bool failure_logged = false;
    for (int attempt = 0; attempt < timings.login_gate_tries; ++attempt) {
        co_await sleep_for(timings.login_gate_interval);
        const auto url = co_await read_address(browser, failure_logged);
        if (url && passes_login_test(*url, domain)) co_return true;
    }
    co_return false;
}

}  // namespace ostrelle::bid_worker
