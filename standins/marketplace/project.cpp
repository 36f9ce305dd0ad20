// Projects of the marketplace stand-in, configured or generated.
#include "standins/marketplace/project.hpp"

#include <charconv>

#include <fmt/format.h>

namespace ostrelle::standins {

// Supplies the project shown when none was configured for an address. default_project() reads the
// key as a number or a slug, fills in fixed text and takes its competing bids from sample_bids().
// Both build new values on each call and share no state, so a caller may change what it gets.
std::vector<ShownBid> sample_bids() {
    return {
        {"alice_dev", "$1,250.50 USD", "in 5 days",
         "I have built several ingestion pipelines like this one and can start today.", "4.9", "(87 reviews)"},
        {"bob_codes", "$980 USD", "in 3 days", "Clean, tested code with a short hand-over call at the end.", "5.0",
         "(12 reviews)"},
        {"carol_w", "$1,100 USD", "in 7 days", "Experienced with the whole stack; samples on my profile.", "4.7",
         "(203 reviews)"},
    };
}

ProjectConfig default_project(const std::string& key) {
    ProjectConfig project;
    std::int64_t id = 0;
    auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), id);
    // The whole key must parse as one positive number. "42" gives id 42 and owner 500042; "12ab"
    // stops the parse early and "0" or "-3" fails the last test, so each of these becomes a slug
    // with id 0.
    if (error == std::errc() && end == key.data() + key.size() && id > 0) {
        project.id = id;
        project.owner_id = 500000 + id;
    } else {
        project.slug = key;
        project.owner_id = 500000;
    }
    project.title = fmt::format("Data pipeline for project {}", key);
    project.description = "We need a small service that collects daily reports, cleans them and loads them into a "
                          "database. Please describe similar work you have done.";
    project.owner_name = "client_jane";
    project.bids = sample_bids();
    return project;
}

}  // namespace ostrelle::standins
