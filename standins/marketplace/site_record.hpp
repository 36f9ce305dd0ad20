#pragma once
// What the marketplace stand-in received from the pages, as a person on the site
// would see it: logins, bids with their values, payments, messages and page events.
// Written on the server's thread, read by tests on theirs.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ostrelle::standins {

struct LoginAttempt {
    std::string username;
    bool accepted = false;
};

struct BidSubmission {
    std::string project;  // the project key as it stood in the address (id or slug)
    std::string user;     // the session's user; empty when no login is required
    std::string amount;
    std::string period;
    std::string description;
    std::string milestone;
    bool sponsored = false;  // the SPONSORED upgrade was selected when the form was sent
    bool paid = false;       // "Confirm and pay" was used for this bid
    // Every field the form sent, for pages whose fields carry other names.
    std::vector<std::pair<std::string, std::string>> fields;
};

struct SentMessage {
    std::string project;
    std::string user;
    std::string text;
};

// Something a page reported about itself: a pop-up dismissed, a dialog answered, the
// chat opened, an upgrade toggled.
struct PageEvent {
    std::string page;  // the page's path
    std::string name;
    std::string detail;
};

struct SiteRecord {
    std::vector<LoginAttempt> logins;
    std::vector<BidSubmission> bids;
    std::vector<SentMessage> messages;
    std::vector<PageEvent> events;

    bool has_event(std::string_view name, std::string_view detail) const;
};

class SiteRecorder {
public:
    void add_login(LoginAttempt login);
    // Gives the bid's index, which the payment page carries.
    std::size_t add_bid(BidSubmission bid);
    // False when there is no bid with that index.
    bool mark_paid(std::size_t index);
    void add_message(SentMessage message);
    void add_event(PageEvent event);

    SiteRecord snapshot() const;
    // Waits until the record satisfies until; false when timeout passed first.
    bool wait_until(const std::function<bool(const SiteRecord&)>& until, std::chrono::milliseconds timeout) const;

private:
    template <class Change>
    auto change(Change&& body);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    SiteRecord record_;
};

}  // namespace ostrelle::standins
