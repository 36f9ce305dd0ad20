// The JSON form of the scraped competing bids.
#include "bid_worker/freelancer_browser/competing_bid.hpp"

namespace ostrelle::bid_worker {

// Converts scraped bids to JSON objects keyed by member name, with the array form calling the
// single form for each bid and keeping their order.
boost::json::object competing_bid_json(const CompetingBid& bid) {
    boost::json::object out;
    out["username"] = bid.username;
    out["amount"] = bid.amount;
    out["period"] = bid.period;
    out["description"] = bid.description;
    // Tests presence, not value: a rating of 0 is written, an unset one leaves the key out.
    if (bid.rating) out["rating"] = *bid.rating;
    if (bid.reviews) out["reviews"] = *bid.reviews;
    out["raw_text"] = bid.raw_text;
    return out;
}

boost::json::array competing_bids_json(const std::vector<CompetingBid>& bids) {
    boost::json::array out;
    out.reserve(bids.size());
    for (const auto& bid : bids) out.push_back(competing_bid_json(bid));
    return out;
}

}  // namespace ostrelle::bid_worker
