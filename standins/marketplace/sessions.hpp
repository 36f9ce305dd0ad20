#pragma once
// Logged-in sessions of the marketplace stand-in: random tokens kept in a cookie.
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace ostrelle::standins {

class SessionStore {
public:
    std::string create(const std::string& username);
    std::optional<std::string> user(const std::string& token) const;
    void end(const std::string& token);
    void end_all();

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> users_;
};

}  // namespace ostrelle::standins
