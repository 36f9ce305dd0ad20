// Envelopes: header, item header and payload, serialised at sending time.
#include "shared/telemetry/envelope.hpp"

#include <boost/json/serialize.hpp>

namespace ostrelle::shared::sentry {

// Holds one item as ready JSON text and frames it for posting; of serialises the payload at once,
// while serialize adds the header lines at sending.
Envelope Envelope::of(boost::json::object header, std::string item_type, const boost::json::object& payload,
                      std::string category) {
    return Envelope{std::move(header), std::move(item_type), boost::json::serialize(payload), std::move(category)};
}

std::string Envelope::serialize(std::string_view sent_at) const {
    // A copy, so the stored header stays unstamped and each call can carry its own sent_at.
    boost::json::object envelope_header = header;
    envelope_header["sent_at"] = sent_at;
    // The length counts the payload's bytes without the closing newline.
    const boost::json::object item_header{
        {"type", item_type}, {"length", payload.size()}, {"content_type", "application/json"}};
    std::string bytes = boost::json::serialize(envelope_header);
    bytes += '\n';
    bytes += boost::json::serialize(item_header);
    bytes += '\n';
    bytes += payload;
    bytes += '\n';
    return bytes;
}

}  // namespace ostrelle::shared::sentry
