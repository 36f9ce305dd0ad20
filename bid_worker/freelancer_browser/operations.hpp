#pragma once
// What the worker's main task and poll cycle need of the browser, as one narrow
// interface: the real one drives FreelancerBrowser, and the worker's tests script
// it, since the browser is the one slow part of the job.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bid_worker/freelancer_browser/freelancer_browser.hpp"
#include "runtime/async.hpp"

namespace ostrelle::bid_worker {

class BrowserOperations {
public:
    virtual ~BrowserOperations() = default;

    virtual task<void> start() = 0;
    virtual task<void> stop() = 0;
    virtual task<bool> check_login() = 0;
    virtual task<void> dismiss_popups() = 0;
    // The login gate's two uses of the page: open an address, read the current one.
    virtual task<void> go_to(std::string url, std::chrono::milliseconds timeout) = 0;
    virtual task<std::string> current_url() = 0;
    // A one-day, sponsored bid with the default milestone text.
    virtual task<BidResult> place_bid(std::int64_t freelancer_project_id, double amount, std::string description) = 0;
    virtual task<MessageResult> send_project_message(std::int64_t freelancer_project_id, std::string message) = 0;
    // How Firefox ended when it ended under us ("killed by signal 9, Killed"); nullopt
    // while it runs, before start and after stop.
    virtual std::optional<std::string> browser_exit() const = 0;
};

// The real browser: a FreelancerBrowser on these settings.
std::unique_ptr<BrowserOperations> make_freelancer_browser(BrowserSettings settings, BrowserTimings timings = {});
// The operations on a browser that lives elsewhere (the operators' command's), which
// must outlive them.
std::unique_ptr<BrowserOperations> operations_on(FreelancerBrowser& browser);

}  // namespace ostrelle::bid_worker
