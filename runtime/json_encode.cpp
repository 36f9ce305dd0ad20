// JSON text in the ASCII-safe style.
#include "runtime/json_encode.hpp"

#include <cmath>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace ostrelle::json {

namespace {

// Writes a JSON value as ASCII text by walking it recursively and appending to one output string.
// append_value chooses by kind and calls itself for array items and object members. Strings and
// keys go through append_string, which has next_code_point decode whatever is not ASCII, and
// doubles go through append_double. Ill-formed text is replaced and encoding goes on, whereas a
// non-finite number throws and no text is returned.
constexpr char32_t REPLACEMENT = 0xFFFD;

void append_u_escape(std::string& out, unsigned unit) { out += fmt::format("\\u{:04x}", unit); }

// Decodes one code point at s[i], advancing i; ill-formed bytes give REPLACEMENT and
// advance by one.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    // 0xC0 and 0xC1 could only begin overlong forms, and leads above 0xF4 only values past
    // 0x10FFFF, so they fall to the last branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
        ++i;
        return REPLACEMENT;
    }
    if (i + length > s.size()) {
        ++i;
        return REPLACEMENT;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return REPLACEMENT;
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Refuses what the bit patterns alone let through: E0 80 80 is an overlong 0, ED A0 80 the
    // surrogate 0xD800, and F4 90 80 80 is 0x110000.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return REPLACEMENT;
    }
    i += length;
    return cp;
}

void append_string(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    // DEL is escaped along with the control characters below 0x20.
                    if (c < 0x20 || c == 0x7F) {
                        append_u_escape(out, c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            continue;
        }
        const char32_t cp = next_code_point(s, i);
        if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
            append_u_escape(out, cp);
        }
    }
    out += '"';
}

void append_double(std::string& out, double d) {
    // Must come before the ".0" step, which would otherwise look for a point in "nan".
    if (!std::isfinite(d)) throw EncodeError(fmt::format("JSON cannot carry the number {}", d));
    // Gives the shortest text that reads back as the same double; 1e+30 already has an exponent
    // and gets no ".0".
    std::string text = fmt::format("{}", d);
    // A whole double keeps a fractional part, so 150.0 stays apart from the integer 150.
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    out += text;
}

// Recursion goes as deep as the value is nested.
void append_value(std::string& out, const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::null: out += "null"; break;
        case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; break;
        case boost::json::kind::int64: out += fmt::format("{}", value.get_int64()); break;
        case boost::json::kind::uint64: out += fmt::format("{}", value.get_uint64()); break;
        case boost::json::kind::double_: append_double(out, value.get_double()); break;
        case boost::json::kind::string: append_string(out, value.get_string()); break;
        case boost::json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value.get_array()) {
                if (!first) out += ", ";
                first = false;
                append_value(out, item);
            }
            out += ']';
            break;
        }
        case boost::json::kind::object: {
            out += '{';
            bool first = true;
            for (const auto& member : value.get_object()) {
                if (!first) out += ", ";
                first = false;
                append_string(out, member.key());
                out += ": ";
                append_value(out, member.value());
            }
            out += '}';
            break;
        }
    }
}

}  // namespace

std::string encode_ascii(const boost::json::value& value) {
    std::string out;
    append_value(out, value);
    return out;
}

}  // namespace ostrelle::json
