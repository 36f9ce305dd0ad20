#pragma once
// A strict reader of Sentry envelopes, stricter than the real server on purpose: LF
// line ends only, one compact JSON object per header line, an exact byte length for
// every item, nothing after a payload but "\n" or the end.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace ostrelle::standins {

class EnvelopeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct EnvelopeItem {
    boost::json::object header;
    std::string raw_payload;
    // The payload read as JSON; null when it is not JSON.
    boost::json::value payload;
};

struct ParsedEnvelope {
    boost::json::object header;
    std::vector<EnvelopeItem> items;
};

// Throws EnvelopeError naming the first fault.
ParsedEnvelope parse_envelope(std::string_view bytes);

}  // namespace ostrelle::standins
