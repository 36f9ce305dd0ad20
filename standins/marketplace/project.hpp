#pragma once
// A project as the marketplace stand-in shows it. Unconfigured addresses get a
// generated project (see default_project), so a test needs no set-up for the common
// case.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrelle::standins {

// One competing bid on the bids tab, its parts as the page shows them.
struct ShownBid {
    std::string username;
    std::string amount;       // "$1,250.50 USD"
    std::string period;       // "in 5 days"
    std::string description;
    std::string rating;       // "4.9"
    std::string reviews;      // "(87 reviews)"
};

struct ProjectConfig {
    std::int64_t id = 0;
    std::string slug;  // optional; /projects/<slug> then serves the project too
    std::string title;
    std::string description;
    std::optional<std::int64_t> owner_id;  // none: the page scripts carry no owner_id
    std::string owner_name;
    std::vector<ShownBid> bids;
    std::vector<std::string> variants;  // text forms, see page_variants.hpp
    // Name of a file in pages/ (without .html) served in place of the built page.
    std::string page;
};

// The project shown at /projects/<key> when none was configured for key: a numeric key
// is the id and the owner id is 500000 + id; any other key is a slug of project 0.
ProjectConfig default_project(const std::string& key);

std::vector<ShownBid> sample_bids();

}  // namespace ostrelle::standins
