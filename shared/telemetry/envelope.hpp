#pragma once
// One envelope as the server takes it: a header line, then one item (header line and
// payload). Kept in parts until it is sent, since sent_at is stamped at transmission.
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace ostrelle::shared::sentry {

struct Envelope {
    boost::json::object header;
    std::string item_type;  // "event" or "transaction"
    std::string payload;    // compact JSON
    // The rate-limit category of the item ("error" or "transaction").
    std::string category;

    static Envelope of(boost::json::object header, std::string item_type, const boost::json::object& payload,
                       std::string category);

    // The bytes to post, with sent_at added to the header.
    std::string serialize(std::string_view sent_at) const;
};

}  // namespace ostrelle::shared::sentry
