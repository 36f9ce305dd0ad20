#pragma once
// Every limit the driver sets on its own. The defaults suit the worker; tests shorten them.
#include <chrono>

namespace ostrelle::browser {

struct DriverTimings {
    // Firefox printing its WebDriver BiDi address after the spawn.
    std::chrono::milliseconds launch_timeout{30000};
    // Any single BiDi command without a time-out of its own (queries, scripts, input).
    std::chrono::milliseconds command_timeout{30000};
    // A click waiting for its element to be visible, steady, enabled and uncovered;
    // a fill waiting for its field to be editable.
    std::chrono::milliseconds action_timeout{30000};
    // A full-page screenshot (large pages take a while to paint and encode).
    std::chrono::milliseconds screenshot_timeout{60000};
    // No request in flight for this long counts as network idle.
    std::chrono::milliseconds network_idle_quiet{500};
    // Firefox exiting after browser.close before it is killed.
    std::chrono::milliseconds close_timeout{10000};
    // Extra time a command that waits in the page gets beyond the page's own deadline.
    std::chrono::milliseconds page_wait_margin{5000};
};

}  // namespace ostrelle::browser
