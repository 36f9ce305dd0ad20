#pragma once
// The worker's six calls to the project server's HTTP JSON API. Every call is one
// request on a connection of its own, with its time-out, no redirects and no retry.
// A call fails with http::HttpError (transport, time-out, status outside 2xx) or
// http::BodyError (a 2xx answer that is not JSON, an empty one included); the
// heartbeat never fails.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "bid_worker/queue_records.hpp"
#include "bid_worker/timings.hpp"
#include "runtime/async.hpp"

namespace ostrelle::bid_worker {

class ProjectServerClient {
public:
    // api_base serves the queues, the reports and the improve call; projects_api_url
    // serves the heartbeat alone. Both are used verbatim: every path begins with "/".
    ProjectServerClient(std::string api_base, std::string projects_api_url, std::string agent_api_key,
                        WorkerTimings timings = {});

    // POST {PROJECTS_API_URL}/api/v1/heartbeat; ignores the answer and every failure.
    task<void> send_heartbeat();
    // GET {API_BASE}/pending-bids: the decoded body.
    task<json::value> get_pending_bids();
    // POST {API_BASE}/projects/{project_id}/bid-placed.
    task<json::value> mark_bid_placed(std::string project_id, bool sponsored = true);
    // GET {API_BASE}/pending-messages: the decoded body.
    task<json::value> get_pending_messages();
    // POST {API_BASE}/projects/{project_id}/message-sent; owner_id null when absent.
    task<json::value> mark_message_sent(std::string project_id, std::optional<std::int64_t> owner_id = std::nullopt);
    // POST {API_BASE}/bid-intelligence/improve. competing_bids holds the scraped bids
    // already as JSON objects.
    task<ImprovedBid> get_improved_bid(std::string project_title, std::string project_description,
                                       json::array competing_bids,
                                       std::optional<std::string> project_id = std::nullopt);

private:
    task<json::value> call(std::string method, std::string url, std::optional<json::value> body, bool with_key,
                           milliseconds timeout);

    std::string api_base_;
    std::string projects_api_url_;
    std::string agent_api_key_;
    WorkerTimings timings_;
};

// The id as one path segment: letters, digits, "-", "_" and "~" stay, everything else
// is percent-encoded, so an id can never add segments or a query to the URL.
std::string project_path_segment(std::string_view id);

}  // namespace ostrelle::bid_worker
