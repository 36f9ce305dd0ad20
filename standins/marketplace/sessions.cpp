// Logged-in sessions of the marketplace stand-in.
#include "standins/marketplace/sessions.hpp"

#include <random>

#include <fmt/format.h>

namespace ostrelle::standins {

// Keeps a map from random tokens to user names, with one mutex around each access. A token from
// create() is known to user() until end() or end_all() removes it; entries do not expire by
// themselves.
std::string SessionStore::create(const std::string& username) {
    std::random_device random;
    std::string token;
    // Each draw is padded to eight hex digits, so four 32-bit draws make 32 characters even when
    // one is small.
    for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", random());
    std::lock_guard lock(mutex_);
    users_[token] = username;
    return token;
}

std::optional<std::string> SessionStore::user(const std::string& token) const {
    std::lock_guard lock(mutex_);
    auto found = users_.find(token);
    if (found == users_.end()) return std::nullopt;
    return found->second;
}

void SessionStore::end(const std::string& token) {
    std::lock_guard lock(mutex_);
    users_.erase(token);
}

void SessionStore::end_all() {
    std::lock_guard lock(mutex_);
    users_.clear();
}

}  // namespace ostrelle::standins
