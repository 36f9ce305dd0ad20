#pragma once
// Conversions between BiDi remote/local values and plain JSON data.
#include <string>

#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace ostrelle::browser {

// A serialized page value as plain data: numbers, texts, booleans, lists, maps, null.
// Values without a plain form (functions, nodes, windows, NaN) become null.
boost::json::value to_plain(const boost::json::value& remote_value);

// Local values for script arguments.
boost::json::value local_string(const std::string& text);
boost::json::value local_number(double number);
boost::json::value local_null();
// Any plain JSON datum (null, boolean, number, text, list, map) as a local value.
boost::json::value local_value(const boost::json::value& plain);

// A text member of a protocol message ("context" of an event); empty when it is absent
// or no text.
std::string string_field(const boost::json::object& object, std::string_view key);

// A node result: the reference that later calls pass back ({"sharedId": ...}), or null
// when the value is no element.
boost::json::value element_reference(const boost::json::value& remote_value);

}  // namespace ostrelle::browser
