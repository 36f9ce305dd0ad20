// The awkward-on-purpose variants of stand-in pages, read from their text forms.
#include "standins/marketplace/page_variants.hpp"

#include <charconv>
#include <functional>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

namespace ostrelle::standins {
namespace {

using Setter = std::function<void(PageVariants&, const std::string& value)>;

// Turns text forms such as "payment=link" into PageVariants members. A table maps each name to a
// setter, and flag, choice and milliseconds make the setters for the three kinds of value.
// apply_variants splits each text, looks up its setter and runs it; setters throw a short reason,
// to which apply_variants adds the text at fault.
Setter flag(bool PageVariants::*member) {
    return [member](PageVariants& variants, const std::string& value) {
        // "popups" and "popups=" both arrive with an empty value and switch the flag on;
        // "popups=false" is refused, so no text form switches a flag off.
        if (!value.empty()) throw std::invalid_argument("takes no value");
        variants.*member = true;
    };
}

// The list is captured by copy because the setter outlives this call. An empty value is not in the
// lists below, so a bare "payment" throws.
Setter choice(std::string PageVariants::*member, std::vector<std::string> allowed) {
    return [member, allowed](PageVariants& variants, const std::string& value) {
        for (const auto& option : allowed) {
            if (option == value) {
                variants.*member = value;
                return;
            }
        }
        throw std::invalid_argument(fmt::format("value must be one of: {}", fmt::join(allowed, ", ")));
    };
}

Setter milliseconds(int PageVariants::*member) {
    return [member](PageVariants& variants, const std::string& value) {
        int parsed = 0;
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
        // The end check refuses trailing text such as "1500ms", the error check an empty or
        // overflowing number, and the last one a minus sign, which from_chars accepts.
        if (error != std::errc() || end != value.data() + value.size() || parsed < 0)
            throw std::invalid_argument("value must be a whole number of milliseconds");
        variants.*member = parsed;
    };
}

const std::map<std::string, Setter>& setters() {
    // Built once on first use and only read afterwards, so several threads can look names up
    // without a lock.
    static const std::map<std::string, Setter> table = {
        {"popups", flag(&PageVariants::popups)},
        {"hidden_decoys", flag(&PageVariants::hidden_decoys)},
        {"load_dialog", choice(&PageVariants::load_dialog, {"alert", "confirm"})},
        {"submit_dialog", choice(&PageVariants::submit_dialog, {"alert", "confirm"})},
        {"busy_network", flag(&PageVariants::busy_network)},
        {"polling", flag(&PageVariants::polling)},
        {"bids_tab_busy", flag(&PageVariants::bids_tab_busy)},
        {"slow_load", milliseconds(&PageVariants::slow_load_ms)},
        {"no_owner_id", flag(&PageVariants::no_owner_id)},
        {"no_bid_form", flag(&PageVariants::no_bid_form)},
        {"no_upgrade", flag(&PageVariants::no_upgrade)},
        {"upgrade_preselected", flag(&PageVariants::upgrade_preselected)},
        {"chat_contenteditable", flag(&PageVariants::chat_contenteditable)},
        {"no_send_button", flag(&PageVariants::no_send_button)},
        {"hostile_realm", flag(&PageVariants::hostile_realm)},
        {"payment", choice(&PageVariants::payment, {"button", "link", "hidden_button_link", "none"})},
        {"after_bid", choice(&PageVariants::after_bid,
                             {"bid_placed", "your_bid", "form_gone", "edit_controls", "error", "nothing"})},
    };
    return table;
}

}  // namespace

void apply_variants(PageVariants& variants, const std::vector<std::string>& texts) {
    for (const auto& text : texts) {
        const auto equals = text.find('=');
        // For "payment=link" equals is 7, which gives "payment" and "link". Without an equals sign
        // it is npos, and substr then takes the whole text as the name.
        const auto name = text.substr(0, equals);
        const auto value = equals == std::string::npos ? std::string() : text.substr(equals + 1);
        const auto found = setters().find(name);
        if (found == setters().end()) throw std::invalid_argument(fmt::format("unknown page variant \"{}\"", name));
        try {
            // Changes variants at once, so when a later text throws, the earlier ones stay
            // applied; a caller that needs all or nothing should pass a scratch object.
            found->second(variants, value);
        } catch (const std::invalid_argument& error) {
            throw std::invalid_argument(fmt::format("page variant \"{}\": {}", text, error.what()));
        }
    }
}

std::vector<std::string> split_variant_list(std::string_view list) {
    std::vector<std::string> texts;
    while (!list.empty()) {
        const auto comma = list.find(',');
        auto item = list.substr(0, comma);
        // Empty items are dropped, so "popups,,polling," gives two texts. Blanks are kept: in
        // "popups, polling" the second name starts with one and is unknown to apply_variants.
        if (!item.empty()) texts.emplace_back(item);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return texts;
}

}  // namespace ostrelle::standins
