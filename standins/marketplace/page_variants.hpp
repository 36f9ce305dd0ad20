#pragma once
// The ways a stand-in page can be made awkward on purpose. Each variant has a text
// form ("popups", "slow_load=1500", "payment=link") used in project configurations
// and in the variant query parameter; README.md lists them.
#include <string>
#include <string_view>
#include <vector>

namespace ostrelle::standins {

struct PageVariants {
    bool popups = false;                // cookie consent, modal, promo and tour pop-ups
    bool hidden_decoys = false;         // hidden copies of the form, chat and pop-up controls first
    std::string load_dialog;            // "alert" or "confirm" raised by the load event
    std::string submit_dialog;          // "alert" or "confirm" raised when the bid form is sent
    bool busy_network = false;          // a request that never completes
    bool polling = false;               // a request every 250 ms, for ever
    bool bids_tab_busy = false;         // opening the bids tab starts a request that never completes
    int slow_load_ms = 0;               // the load event waits this long for an image
    bool no_owner_id = false;           // page scripts without the owner_id key
    bool no_bid_form = false;
    bool no_upgrade = false;            // no SPONSORED card among the upgrades
    bool upgrade_preselected = false;   // the SPONSORED card starts selected
    bool chat_contenteditable = false;  // the chat box is an editable div, not a textarea
    bool no_send_button = false;        // the chat sends on Enter only
    std::string payment = "button";     // button | link | hidden_button_link | none
    std::string after_bid = "bid_placed";  // bid_placed | your_bid | form_gone | edit_controls | error | nothing
    bool hostile_realm = false;         // page scripts that replace built-ins and take the driver's names
};

// Applies each text form in order to variants; throws std::invalid_argument naming
// the first unknown variant or bad value.
void apply_variants(PageVariants& variants, const std::vector<std::string>& texts);

// Splits query values such as "popups,slow_load=800" into text forms.
std::vector<std::string> split_variant_list(std::string_view list);

}  // namespace ostrelle::standins
