#include "bid_worker/login_gate.hpp"

#include "bid_worker/config.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"

namespace ostrelle::bid_worker {

bool passes_login_test(std::string_view url, std::string_view domain) {
    const std::string lower = text::to_lower_ascii(url);
    return lower.find("login") == std::string::npos && lower.find(domain) != std::string::npos;
}

task<bool> run_login_gate(BrowserOperations& browser, const std::string& freelancer_base,
                          const WorkerTimings& timings, std::string announcement) {
    log::get_logger("bidder").info(std::move(announcement));
    co_await browser.go_to(freelancer_base + "/login", timings.login_page_timeout);
    const std::string domain = marketplace_domain(freelancer_base);
    for (int attempt = 0; attempt < timings.login_gate_tries; ++attempt) {
        co_await sleep_for(timings.login_gate_interval);
        const std::string url = co_await browser.current_url();
        if (passes_login_test(url, domain)) co_return true;
    }
    co_return false;
}

}  // namespace ostrelle::bid_worker
