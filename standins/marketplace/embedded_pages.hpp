#pragma once
// The files of standins/marketplace/pages/, built into the binary: "site.js" and the
// page variants "<name>.html".
#include <map>
#include <string_view>

namespace ostrelle::standins {

const std::map<std::string_view, std::string_view>& embedded_pages();

}  // namespace ostrelle::standins
