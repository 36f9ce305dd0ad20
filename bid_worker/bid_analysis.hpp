#pragma once
// The competing-bid analysis: the bids of other freelancers on a project, sent with
// the project's title to the project server's bid-intelligence call, which answers
// with a summary of the competition and an improved bid text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "bid_worker/freelancer_browser/freelancer_browser.hpp"
#include "bid_worker/project_server_client.hpp"
#include "runtime/async.hpp"

namespace ostrelle::bid_worker {

struct BidAnalysis {
    std::vector<CompetingBid> competing_bids;
    std::string summary;
    std::string improved_description;
    std::string error;  // empty when the analysis succeeded
};

// Opens the project, scrapes its competing bids and asks the server for an improved
// bid. Never fails: every failure ends up in `error`. Uses the browser's one page, so
// it must not overlap another browser operation.
task<BidAnalysis> analyze_and_improve_bid(FreelancerBrowser& browser, ProjectServerClient& server,
                                          std::int64_t freelancer_project_id,
                                          std::optional<std::string> project_id = std::nullopt);

// The record as a JSON object: competing_bids (as the improve call writes them),
// summary, improved_description, error.
boost::json::object bid_analysis_json(const BidAnalysis& analysis);

}  // namespace ostrelle::bid_worker
