#pragma once
// JSON text in the widespread "ASCII-safe" style: one line, ", " between items and
// ": " after keys, members in their stored order, and every character outside ASCII
// as a lower-case \u escape (a surrogate pair beyond the Basic Multilingual Plane),
// so the text is pure ASCII.
#include <stdexcept>
#include <string>

#include <boost/json/value.hpp>

namespace ostrelle::json {

// A value that JSON cannot carry (a non-finite number).
class EncodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bytes of a string that are not well-formed UTF-8 are written as \ufffd.
std::string encode_ascii(const boost::json::value& value);

}  // namespace ostrelle::json
