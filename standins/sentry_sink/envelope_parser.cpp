// A strict reader of Sentry envelopes for the sink stand-in.
#include "standins/sentry_sink/envelope_parser.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

namespace ostrelle::standins {

namespace {

// One header line: a JSON object written compactly (as our serializer writes it).
boost::json::object header_line(std::string_view line, std::string_view what) {
    // JSON counts CR as whitespace, so the parser would accept a line ending in CRLF; checking
    // first gives that mistake its own message.
    if (line.find('\r') != std::string_view::npos) throw EnvelopeError(fmt::format("{} has a CR", what));
    boost::system::error_code error;
    auto value = boost::json::parse(line, error);
    if (error || !value.is_object()) throw EnvelopeError(fmt::format("{} is not a JSON object: {}", what, line));
    // Writing the value back must reproduce the line byte for byte: {"a": 1} comes back as {"a":1}
    // and is refused for its space.
    if (boost::json::serialize(value) != line) throw EnvelopeError(fmt::format("{} is not compact JSON", what));
    return std::move(value.as_object());
}

}  // namespace

ParsedEnvelope parse_envelope(std::string_view bytes) {
    ParsedEnvelope envelope;
    auto end = bytes.find('\n');
    if (end == std::string_view::npos) throw EnvelopeError("the envelope header has no line end");
    envelope.header = header_line(bytes.substr(0, end), "the envelope header");
    std::size_t at = end + 1;
    // At the top of each round, at is the start of an item header. An envelope that ends after its
    // own header is valid and has no items.
    while (at < bytes.size()) {
        end = bytes.find('\n', at);
        if (end == std::string_view::npos) throw EnvelopeError("an item header has no line end");
        EnvelopeItem item;
        item.header = header_line(bytes.substr(at, end - at), "an item header");
        if (!item.header.contains("type")) throw EnvelopeError("an item header has no type");
        const auto* length = item.header.if_contains("length");
        if (!length || !length->is_number()) throw EnvelopeError("an item header has no length");
        const auto size = length->to_number<std::size_t>();
        at = end + 1;
        if (at + size > bytes.size()) throw EnvelopeError("an item is shorter than its length");
        // Cut by length and not by line, so a payload may contain line feeds of its own.
        item.raw_payload = std::string(bytes.substr(at, size));
        at += size;
        // The line feed after a payload is not counted in its length and may be missing only at
        // the very end. A second one there would be read as an empty item header and refused.
        if (at < bytes.size()) {
            if (bytes[at] != '\n') throw EnvelopeError("an item's length does not end at its payload");
            ++at;
        }
        boost::system::error_code error;
        item.payload = boost::json::parse(item.raw_payload, error);
        // A payload that is not JSON is no error. The literal payload null looks the same here,
        // and only raw_payload tells them apart.
        if (error) item.payload = nullptr;
        envelope.items.push_back(std::move(item));
    }
    return envelope;
}

}  // namespace ostrelle::standins
