// Text cuts and lengths in Unicode code points.
#include "runtime/text.hpp"

#include <cctype>

namespace ostrelle::text {

namespace {

// Continuation bytes have the form 10xxxxxx. Every other byte starts a code point, which is what
// cut and code_point_count rely on.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::string cut(std::string_view s, std::size_t max_code_points) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (is_continuation(static_cast<unsigned char>(s[i]))) continue;
        // Stops at the lead byte of the first code point too many, so the one before it is
        // complete. For "aé" (61 C3 A9) and a limit of 1, this is reached at i = 1 and gives "a".
        if (seen == max_code_points) return std::string(s.substr(0, i));
        ++seen;
    }
    return std::string(s);
}

std::size_t code_point_count(std::string_view s) {
    std::size_t count = 0;
    for (const char c : s)
        if (!is_continuation(static_cast<unsigned char>(c))) ++count;
    return count;
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto lead = static_cast<unsigned char>(s[i]);
        std::size_t length = 0;
        char32_t cp = 0;
        if (lead < 0x80) { ++i; continue; }
        if ((lead & 0xE0) == 0xC0) { length = 2; cp = lead & 0x1F; }
        else if ((lead & 0xF0) == 0xE0) { length = 3; cp = lead & 0x0F; }
        else if ((lead & 0xF8) == 0xF0) { length = 4; cp = lead & 0x07; }
        else return false;
        // A sequence cut off by the end of the text is malformed; this also keeps the reads below
        // within s.
        if (i + length > s.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto byte = static_cast<unsigned char>(s[i + k]);
            if (!is_continuation(byte)) return false;
            cp = (cp << 6) | (byte & 0x3F);
        }
        // Indexed by sequence length: the smallest code point that needs that many bytes. C0 80
        // decodes to 0, below 0x80, and is refused as overlong; C3 A9 gives 0xE9 and passes.
        // Surrogates and values above 0x10FFFF are refused as well.
        const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

std::string escape_html(std::string_view s) {
    std::string escaped;
    escaped.reserve(s.size());
    // Each input character is looked at once, so the references written here are not escaped
    // again. Text that already holds a reference does get its ampersand escaped.
    for (const char c : s) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&#39;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

}  // namespace ostrelle::text
