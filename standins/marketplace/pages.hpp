#pragma once
// The marketplace stand-in's pages as HTML text: plain markup, the shared site script
// inline, no outside assets. Every text from outside is escaped.
#include <cstddef>
#include <string>

#include "standins/marketplace/page_variants.hpp"
#include "runtime/text.hpp"
#include "standins/marketplace/project.hpp"

namespace ostrelle::standins {

using text::escape_html;

std::string login_page(const std::string& next, bool failed, const PageVariants& variants);
std::string dashboard_page(const std::string& username, const PageVariants& variants);

// key: the project's address segment; after_bid: show the page as it looks once a bid
// was sent (variants.after_bid decides how).
std::string project_page(const ProjectConfig& project, const std::string& key, bool after_bid,
                         const PageVariants& variants);
std::string payment_page(const ProjectConfig& project, const std::string& key, std::size_t bid,
                         const PageVariants& variants);

// A file of pages/ with its placeholders filled: {{PROJECT_KEY}}, {{PROJECT_ID}},
// {{TITLE}}, {{OWNER_ID}} (empty when none) and {{SITE_SCRIPT}}. Throws
// std::invalid_argument when there is no pages/<name>.html.
std::string file_page(const std::string& name, const ProjectConfig& project, const std::string& key);

// The shared site script inside a <script> element.
std::string site_script_element();

}  // namespace ostrelle::standins
