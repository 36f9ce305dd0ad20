#pragma once
// Every pause, wait and time-out of the marketplace browser automation, with the
// production values as defaults. Tests run the same code with shorter ones.
#include <chrono>

namespace ostrelle::bid_worker {

struct BrowserTimings {
    using ms = std::chrono::milliseconds;

    // Selector cascades and the pop-up sweep.
    ms cascade_wait{2000};
    ms popup_wait{1000};
    ms popup_pause{1000};

    // check_login.
    ms login_check_navigation{15000};
    ms login_check_idle{10000};

    // Opening a project page (place_bid and goto_project).
    ms project_navigation{20000};
    ms project_idle{15000};
    ms after_open_pause{2000};

    // place_bid after the form is found.
    ms sponsored_scroll_pause{1000};
    ms sponsored_click_pause{500};
    ms before_prefill_shot_pause{1000};
    ms after_submit_pause{3000};
    ms after_submit_idle{10000};
    ms payment_pause{3000};
    ms payment_idle{10000};
    ms success_indicator_wait{3000};
    ms edit_indicator_wait{2000};

    // send_project_message.
    ms chat_open_pause{3000};
    ms message_fill_pause{1000};
    ms message_sent_pause{2000};

    // scrape_competing_bids.
    ms bids_tab_pause{3000};
    ms bids_tab_idle{10000};
    ms scroll_pause{1000};
};

}  // namespace ostrelle::bid_worker
