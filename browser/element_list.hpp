#pragma once
// The elements of a serialized list of nodes, in its order.
#include <memory>
#include <vector>

#include <boost/json/value.hpp>

#include "browser/driver.hpp"

namespace ostrelle::browser {

std::vector<Element> elements_from(const std::shared_ptr<Realm>& realm, const boost::json::value& remote_array);

}  // namespace ostrelle::browser
