// The competing-bid analysis of one project.
#include "bid_worker/bid_analysis.hpp"

#include "bid_worker/freelancer_browser/helpers.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"

namespace ostrelle::bid_worker {

namespace {

// Analyses the competition on one project in three steps: open its page, scrape the other bids,
// ask the server for a better text. A step that fails fills the error and ends the run, keeping
// what was gathered before it. The result can then be turned into JSON.
constexpr std::size_t LOG_TEXT_LIMIT = 200;

}  // namespace

// Browser and server are references held across suspensions, so both must outlive the task.
task<BidAnalysis> analyze_and_improve_bid(FreelancerBrowser& browser, ProjectServerClient& server,
                                          std::int64_t freelancer_project_id, std::optional<std::string> project_id) {
    auto& logger = log::get_logger("bidder");
    BidAnalysis analysis;
    const auto navigation = co_await browser.goto_project_to_read(freelancer_project_id);
    if (!navigation.success) {
        analysis.error = "Navigation failed: " + navigation.error;
        co_return analysis;
    }

    analysis.competing_bids = co_await browser.scrape_competing_bids(freelancer_project_id);
    // An empty scrape counts as an error, and the server is not asked.
    if (analysis.competing_bids.empty()) {
        analysis.error = "No competing bids found to analyze";
        logger.info("FL#{}: no competing bids found", freelancer_project_id);
        co_return analysis;
    }
    logger.info("FL#{}: scraped {} competing bids", freelancer_project_id, analysis.competing_bids.size());

    std::optional<ImprovedBid> improved;
    std::exception_ptr failure;
    try {
        improved = co_await server.get_improved_bid(navigation.title, "", competing_bids_json(analysis.competing_bids),
                                                    std::move(project_id));
    } catch (...) {
        // Comes first so that a cancellation is not recorded as a failed server call.
        rethrow_if_cancelled();
        failure = std::current_exception();
    }
    if (failure) {
        const auto e = log::error_message(failure);
        analysis.error = "Intelligence API failed: " + e;
        logger.error("Bid intelligence failed: {}", e);
        co_return analysis;
    }
    // A value is certain here, since a call that threw has already returned above.
    analysis.summary = std::move(improved->summary);
    analysis.improved_description = std::move(improved->description);
    logger.info("FL#{}: generated improved bid", freelancer_project_id);
    // Only the log lines are cut; the analysis keeps the full texts.
    logger.info("  Summary: {}", text::cut(analysis.summary, LOG_TEXT_LIMIT));
    logger.info("  Bid: {}", text::cut(analysis.improved_description, LOG_TEXT_LIMIT));
    co_return analysis;
}

// Writes all four keys in every case, with an empty error after a success.
boost::json::object bid_analysis_json(const BidAnalysis& analysis) {
    boost::json::object out;
    out["competing_bids"] = competing_bids_json(analysis.competing_bids);
    out["summary"] = analysis.summary;
    out["improved_description"] = analysis.improved_description;
    out["error"] = analysis.error;
    return out;
}

}  // namespace ostrelle::bid_worker
