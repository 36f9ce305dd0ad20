#pragma once
// The frame every built page shares: head, style, header links, the site script and
// the variants that belong to the page as a whole (pop-ups, dialogs, busy or slow
// network).
#include <string>

#include "standins/marketplace/page_variants.hpp"

namespace ostrelle::standins {

std::string page_shell(const std::string& title, const std::string& body, const PageVariants& variants,
                       const std::string& project_key = {});

}  // namespace ostrelle::standins
