#pragma once
// Every pause and time-out of the marketplace API client, in one record so that tests
// run the same code with short times. The defaults are the production values.
#include <chrono>

namespace ostrelle::shared {

struct FreelancerTimings {
    // Bounds connecting and each wait for the network.
    std::chrono::milliseconds request_timeout{30000};
    // The least time between the sending of two requests of one client.
    std::chrono::milliseconds request_spacing{300};
    // How long one second of the rate-limit throttle lasts: the throttle waits
    // 60 / budget such seconds (at least one), and its log line counts them.
    std::chrono::microseconds throttle_second{1'000'000};
    // The pause after a 429 answer.
    std::chrono::milliseconds rate_limited_pause{60000};
    // The wait after failed attempt n is retry_wait_unit * 2^(n-1), held within
    // retry_wait_min and retry_wait_max.
    std::chrono::milliseconds retry_wait_unit{1000};
    std::chrono::milliseconds retry_wait_min{2000};
    std::chrono::milliseconds retry_wait_max{30000};
};

}  // namespace ostrelle::shared
