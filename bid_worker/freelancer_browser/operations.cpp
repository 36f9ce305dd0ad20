// The real browser operations of the worker: FreelancerBrowser behind the narrow interface.
#include "bid_worker/freelancer_browser/operations.hpp"

namespace ostrelle::bid_worker {

namespace {

// Puts the narrow BrowserOperations interface on a FreelancerBrowser by passing each call straight
// on. The forwarding class holds only a reference, so the browser has to live at least as long as
// it does. The two factories differ in who owns that browser: one builds it together with the
// operations, the other borrows the caller's.
class FreelancerBrowserOperations : public BrowserOperations {
public:
    explicit FreelancerBrowserOperations(FreelancerBrowser& browser) : browser_(browser) {}

    task<void> start() override { co_await browser_.start(); }
    task<void> stop() override { co_await browser_.stop(); }
    task<bool> check_login() override { co_return co_await browser_.check_login(); }
    task<void> dismiss_popups() override { co_await browser_.dismiss_popups(); }

    task<void> go_to(std::string url, std::chrono::milliseconds timeout) override {
        co_await browser_.page().go_to(std::move(url), timeout);
    }

    task<std::string> current_url() override { co_return co_await browser_.page().url(); }

    task<BidResult> place_bid(std::int64_t freelancer_project_id, double amount, std::string description) override {
        // The fixed 1 is the bid's period in days, which callers of the interface cannot choose.
        co_return co_await browser_.place_bid(freelancer_project_id, amount, 1, std::move(description));
    }

    task<MessageResult> send_project_message(std::int64_t freelancer_project_id, std::string message) override {
        co_return co_await browser_.send_project_message(freelancer_project_id, std::move(message));
    }

    std::optional<std::string> browser_exit() const override { return browser_.browser_exit(); }

private:
    FreelancerBrowser& browser_;
};

// The browser itself comes first, so that it outlives the operations on it.
struct OwnedBrowser {
    OwnedBrowser(BrowserSettings settings, BrowserTimings timings) : browser(std::move(settings), timings) {}
    FreelancerBrowser browser;
};

// Bases are built in the order listed here, whatever the initializer list says, and destroyed in
// reverse. Keep OwnedBrowser first, or the browser would be destroyed before the operations that
// refer to it.
class OwningFreelancerBrowserOperations final : private OwnedBrowser, public FreelancerBrowserOperations {
public:
    OwningFreelancerBrowserOperations(BrowserSettings settings, BrowserTimings timings)
        : OwnedBrowser(std::move(settings), timings), FreelancerBrowserOperations(OwnedBrowser::browser) {}
};

}  // namespace

// Destroying the returned object destroys its browser as well; these classes do not call stop on
// the way, so an orderly stop is the caller's to await.
std::unique_ptr<BrowserOperations> make_freelancer_browser(BrowserSettings settings, BrowserTimings timings) {
    return std::make_unique<OwningFreelancerBrowserOperations>(std::move(settings), timings);
}

// Destroying the returned object neither stops nor destroys the browser, which stays the caller's.
std::unique_ptr<BrowserOperations> operations_on(FreelancerBrowser& browser) {
    return std::make_unique<FreelancerBrowserOperations>(browser);
}

}  // namespace ostrelle::bid_worker
