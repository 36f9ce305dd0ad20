// Key names as pages know them, mapped to WebDriver key values.
#include "browser/keys.hpp"

#include <map>

#include <fmt/format.h>

#include "browser/driver.hpp"
#include "runtime/text.hpp"

namespace ostrelle::browser {

std::string webdriver_key(const std::string& name) {
    // The WebDriver code points of the special keys. "Enter" is the main keyboard's
    // (WebDriver's "Return", code "Enter"); WebDriver's own "Enter" is the number pad's.
    static const std::map<std::string, std::string> special = {
        {"Cancel", "\xEE\x80\x81"},     {"Help", "\xEE\x80\x82"},       {"Backspace", "\xEE\x80\x83"},
        {"Tab", "\xEE\x80\x84"},        {"Clear", "\xEE\x80\x85"},      {"Enter", "\xEE\x80\x86"},
        {"Shift", "\xEE\x80\x88"},      {"Control", "\xEE\x80\x89"},    {"Alt", "\xEE\x80\x8A"},
        {"Pause", "\xEE\x80\x8B"},      {"Escape", "\xEE\x80\x8C"},     {"Space", " "},
        {"PageUp", "\xEE\x80\x8E"},     {"PageDown", "\xEE\x80\x8F"},   {"End", "\xEE\x80\x90"},
        {"Home", "\xEE\x80\x91"},       {"ArrowLeft", "\xEE\x80\x92"},  {"ArrowUp", "\xEE\x80\x93"},
        {"ArrowRight", "\xEE\x80\x94"}, {"ArrowDown", "\xEE\x80\x95"},  {"Insert", "\xEE\x80\x96"},
        {"Delete", "\xEE\x80\x97"},     {"Meta", "\xEE\x80\xBD"},
    };
    if (auto it = special.find(name); it != special.end()) return it->second;
    if (text::code_point_count(name) == 1) return name;
    throw DriverError(fmt::format("Unknown key \"{}\"; use a key name such as \"Enter\" or a single character", name));
}

}  // namespace ostrelle::browser
