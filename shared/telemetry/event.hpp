#pragma once
// Pieces of event payloads: exceptions, levels, tag texts.
#include <exception>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "runtime/log.hpp"

namespace ostrelle::shared::sentry {

// The failure's own type name without its namespaces: "TimeoutError" for an
// ostrelle::TimeoutError; the wrapped type for Boost's wrapexcept<...>.
std::string short_type_name(const std::exception_ptr& error);

// exception.values of an event: the root cause first, the failure raised last, each
// with type, value and module; the last one carries the mechanism.
boost::json::array exception_values(const std::exception_ptr& error, std::string_view mechanism);

// "debug", "info", "warning", "error" or "fatal".
std::string_view sentry_level(log::Level level);

// A tag value as text: texts as they are, numbers in their shortest form (80.5, 101),
// booleans as true/false; cut to the server's 200 characters.
std::string tag_text(const boost::json::value& value);
// A tag key cut to the server's 200 characters.
std::string tag_key(std::string_view key);

}  // namespace ostrelle::shared::sentry
