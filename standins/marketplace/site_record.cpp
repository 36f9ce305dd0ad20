// What the marketplace stand-in received from its pages.
#include "standins/marketplace/site_record.hpp"

namespace ostrelle::standins {

// Collects what the pages sent and lets another thread wait for it. The add methods and
// mark_paid() go through change(), which edits the record under the mutex and then wakes the
// waiters. Readers either take a copy with snapshot() or pass a condition to wait_until(), and
// has_event() helps to test either.
bool SiteRecord::has_event(std::string_view name, std::string_view detail) const {
    for (const auto& event : events)
        if (event.name == name && event.detail == detail) return true;
    return false;
}

template <class Change>
auto SiteRecorder::change(Change&& body) {
    // Declared before the lock, so it is destroyed after it: waiters wake once the mutex is free.
    // The destructor also runs when body throws.
    struct Notify {
        std::condition_variable& changed;
        ~Notify() { changed.notify_all(); }
    } notify{changed_};
    std::lock_guard lock(mutex_);
    return body(record_);
}

void SiteRecorder::add_login(LoginAttempt login) {
    change([&](SiteRecord& record) { record.logins.push_back(std::move(login)); });
}

std::size_t SiteRecorder::add_bid(BidSubmission bid) {
    return change([&](SiteRecord& record) {
        record.bids.push_back(std::move(bid));
        return record.bids.size() - 1;
    });
}

bool SiteRecorder::mark_paid(std::size_t index) {
    return change([&](SiteRecord& record) {
        // Bids are only ever appended, so an index given out by add_bid() keeps naming the same
        // bid.
        if (index >= record.bids.size()) return false;
        record.bids[index].paid = true;
        return true;
    });
}

void SiteRecorder::add_message(SentMessage message) {
    change([&](SiteRecord& record) { record.messages.push_back(std::move(message)); });
}

void SiteRecorder::add_event(PageEvent event) {
    change([&](SiteRecord& record) { record.events.push_back(std::move(event)); });
}

SiteRecord SiteRecorder::snapshot() const {
    std::lock_guard lock(mutex_);
    return record_;
}

bool SiteRecorder::wait_until(const std::function<bool(const SiteRecord&)>& until,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The condition runs with the mutex held, so it must not call this recorder again. It is
    // tested before the first wait, so one already met returns true at once.
    return changed_.wait_for(lock, timeout, [&] { return until(record_); });
}

}  // namespace ostrelle::standins
