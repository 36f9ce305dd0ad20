#pragma once
// The server's rate limits, per data category: after a 429 or an X-Sentry-Rate-Limits
// header, items of a limited category are dropped before sending until the window ends.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ostrelle::shared::sentry {

class RateLimits {
public:
    using clock = std::chrono::steady_clock;

    // Reads the limits of one answer: X-Sentry-Rate-Limits on any status; else, on 429,
    // Retry-After (seconds or an HTTP date) or default_window for every category.
    void update(unsigned status, std::optional<std::string_view> rate_limits_header,
                std::optional<std::string_view> retry_after_header, clock::time_point now,
                std::chrono::milliseconds default_window);

    // True while the category (or every category) is limited; "error" items are also
    // held by a limit on "default".
    bool is_limited(std::string_view category, clock::time_point now) const;

private:
    void limit(const std::string& category, clock::time_point until);

    // "" stands for every category.
    std::map<std::string, clock::time_point, std::less<>> until_;
};

}  // namespace ostrelle::shared::sentry
