// Conversions between BiDi remote values and plain JSON.
#include "browser/remote_value.hpp"

#include <boost/json.hpp>

namespace ostrelle::browser {

namespace json = boost::json;

namespace {

constexpr int ELEMENT_NODE = 1;

// A key arrives either as a bare string or as a remote value, which goes through to_plain and,
// unless that gives text, is serialized: {"type":"number","value":3} becomes "3".
std::string key_text(const json::value& key) {
    if (key.is_string()) return std::string(key.as_string());
    const auto plain = to_plain(key);
    return plain.is_string() ? std::string(plain.as_string()) : json::serialize(plain);
}

}  // namespace

// Recurses through nested lists and maps. Input that is no object, or has no text "type", becomes
// null instead of throwing.
json::value to_plain(const json::value& remote_value) {
    if (!remote_value.is_object()) return nullptr;
    const auto& object = remote_value.as_object();
    const auto* type_field = object.if_contains("type");
    if (!type_field || !type_field->is_string()) return nullptr;
    const std::string_view type = type_field->as_string();
    const auto* value = object.if_contains("value");
    // BiDi sends a bigint as decimal digits and a date as ISO text, so both stay strings here.
    if (type == "string" || type == "boolean" || type == "bigint" || type == "date") return value ? *value : json::value();
    if (type == "number") {
        // JSON has no form for some numbers, so BiDi sends them as strings: "-0" becomes 0, while
        // "NaN", "Infinity" and "-Infinity" become null.
        if (!value || value->is_string()) return value && value->as_string() == "-0" ? json::value(0) : json::value();
        return *value;
    }
    if (type == "array" || type == "set") {
        json::array out;
        if (value && value->is_array())
            for (const auto& item : value->as_array()) out.push_back(to_plain(item));
        return out;
    }
    if (type == "object" || type == "map") {
        json::object out;
        if (value && value->is_array()) {
            for (const auto& pair : value->as_array()) {
                if (!pair.is_array() || pair.as_array().size() != 2) continue;
                // Keys that end up as the same text share one entry and the later pair wins: a Map
                // with the keys 3 and "3" keeps one value.
                out[key_text(pair.as_array()[0])] = to_plain(pair.as_array()[1]);
            }
        }
        return out;
    }
    return nullptr;
}

json::value local_string(const std::string& text) { return json::object{{"type", "string"}, {"value", text}}; }

json::value local_number(double number) { return json::object{{"type", "number"}, {"value", number}}; }

json::value local_null() { return json::object{{"type", "null"}}; }

json::value local_value(const json::value& plain) {
    switch (plain.kind()) {
        case json::kind::null: return local_null();
        case json::kind::bool_: return json::object{{"type", "boolean"}, {"value", plain.get_bool()}};
        case json::kind::int64:
        case json::kind::uint64:
        // Integers become doubles, as in JavaScript, so those beyond 2^53 may be rounded:
        // 9007199254740993 is sent as 9007199254740992.
        case json::kind::double_: return local_number(plain.to_number<double>());
        case json::kind::string: return local_string(std::string(plain.get_string()));
        case json::kind::array: {
            json::array items;
            for (const auto& item : plain.get_array()) items.push_back(local_value(item));
            return json::object{{"type", "array"}, {"value", std::move(items)}};
        }
        case json::kind::object: {
            // An object travels as a list of [key, value] pairs, the same shape to_plain reads
            // back. Keys stay bare strings; only the values are wrapped.
            json::array pairs;
            for (const auto& [key, item] : plain.get_object())
                pairs.push_back(json::array{json::string(key), local_value(item)});
            return json::object{{"type", "object"}, {"value", std::move(pairs)}};
        }
    }
    return local_null();
}

json::value element_reference(const json::value& remote_value) {
    if (!remote_value.is_object()) return nullptr;
    const auto& object = remote_value.as_object();
    const auto* type = object.if_contains("type");
    const auto* shared_id = object.if_contains("sharedId");
    if (!type || *type != "node" || !shared_id) return nullptr;
    const auto* value = object.if_contains("value");
    if (value && value->is_object()) {
        const auto* node_type = value->as_object().if_contains("nodeType");
        // A text node (nodeType 3) gives null. A node without an integer nodeType is still
        // accepted on the strength of its sharedId.
        if (node_type && node_type->is_int64() && node_type->as_int64() != ELEMENT_NODE) return nullptr;
    }
    return json::object{{"sharedId", *shared_id}};
}

std::string string_field(const boost::json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

}  // namespace ostrelle::browser
