#pragma once
// CompetingBid: one bid of another freelancer as the project page's bids tab shows it,
// and its JSON form (members in field order).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace ostrelle::bid_worker {

struct CompetingBid {
    std::string username;
    double amount = 0;
    std::int64_t period = 0;  // days
    std::string description;
    // Read from a bid card; a record read from the page's text has neither.
    std::optional<double> rating;
    std::optional<std::int64_t> reviews;
    std::string raw_text;
};

// The record as a JSON object: username, amount, period, description, rating, reviews,
// raw_text, in that order; rating and reviews only when the record has them.
boost::json::object competing_bid_json(const CompetingBid& bid);
boost::json::array competing_bids_json(const std::vector<CompetingBid>& bids);

}  // namespace ostrelle::bid_worker
