#pragma once
// FreelancerClient: the shared library's client of the marketplace's REST API. Every
// request carries the access token, is paced by the rate-limit budget the API reports
// and by a spacing of 0.3 s, is traced as an "http.client" span of the caller's
// transaction, and each operation retries server errors (retry_policy.hpp). One client
// keeps its connections open until close().
//
//   asio::io_context loop;
//   FreelancerClient client;                       // token, user id: the shared settings
//   auto projects = co_await client.search_projects("python scraper");
//   auto thread = co_await client.get_or_create_thread(101, 4242);
//   client.close();
//
// Failures: FreelancerAPIError (the API's answer), RetriesExhaustedError (three server
// errors), http::HttpError (transport, time-out), http::BodyError (a body that is not
// a JSON object). None of their texts, no log line and no span carries the token.
//
// A client belongs to the event loop of one thread: it holds no lock, and its requests
// run on the loop of the task that calls it. Requests started together on one client
// each reserve a sending slot, so they still go out one spacing apart.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "runtime/async.hpp"
#include "runtime/http_client.hpp"
#include "runtime/http_keep_alive.hpp"
#include "shared/marketplace_api/freelancer_api_error.hpp"
#include "shared/marketplace_api/retry_policy.hpp"
#include "shared/marketplace_api/timings.hpp"
#include "shared/settings/config.hpp"

namespace ostrelle::shared {

namespace sentry {
class Span;
}

// The marketplace web origin when FREELANCER_BASE does not name another.
inline constexpr std::string_view DEFAULT_FREELANCER_BASE = "https://www.freelancer.com";
// At or below this budget every request first waits 60 / budget seconds.
inline constexpr int RATE_LIMIT_BUFFER = 10;

// FREELANCER_BASE from the process environment (else the default) without a
// trailing "/".
std::string marketplace_origin();

// Who the client acts for.
struct FreelancerAccount {
    std::string token;
    UserId user_id = std::int64_t{0};
};

// The query parameters (in order, a key may repeat) or the JSON body of one request.
struct RequestOptions {
    http::Fields query{};
    std::optional<boost::json::value> json{};
};

class FreelancerClient {
public:
    // The token and user id of the shared settings, the origin of marketplace_origin().
    explicit FreelancerClient(FreelancerTimings timings = {});
    FreelancerClient(std::string origin, FreelancerAccount account, FreelancerTimings timings = {});
    FreelancerClient(const FreelancerClient&) = delete;
    FreelancerClient& operator=(const FreelancerClient&) = delete;

    // The origin followed by "/api"; every path is appended to it.
    const std::string& BASE_URL() const { return base_url_; }

    // Active projects: the result's "projects", or [] when it has none.
    task<boost::json::value> search_projects(std::string query, int limit = 20, double min_budget = 50,
                                             std::string project_type = "fixed");
    task<boost::json::value> get_project(std::int64_t project_id);
    task<boost::json::value> create_thread(std::int64_t project_id, std::int64_t owner_id);
    // The id of the project's first message thread, else of a thread created with the
    // owner; null when the answer names none.
    task<boost::json::value> get_or_create_thread(std::int64_t project_id, std::int64_t owner_id);
    // The message travels in the query, not in a body.
    task<boost::json::value> post_message(std::int64_t thread_id, std::string message);
    // An absent or empty description sends BID_INTRO.
    task<boost::json::value> place_bid(std::int64_t project_id, double amount,
                                       std::optional<std::string> description = std::nullopt,
                                       int milestone_percentage = 20);
    // Replaces the bid's amount and its text (always BID_INTRO).
    task<boost::json::value> update_bid(std::int64_t bid_id, double amount);
    // The lists: the result's "bids", "messages" or "projects", or [].
    task<boost::json::value> get_bids(std::int64_t project_id);
    task<boost::json::value> get_my_bids();
    task<boost::json::value> get_messages(std::int64_t thread_id);
    task<boost::json::value> get_awarded_projects();

    // Closes the connections; later requests fail with the HTTP client's error.
    void close();

    // The requests left in the API's rate-limit window, as last reported.
    int rate_remaining() const { return _remaining; }

    // One request, paced, traced and checked: the body's "result" (null included) when
    // it has one, else the whole body.
    task<boost::json::value> _request(std::string method, std::string path, RequestOptions options = {});

private:
    task<void> _pace();
    // GET path with the query under the retry policy: the result's member, or [].
    task<boost::json::value> _list(std::string path, http::Fields query, std::string_view member);
    task<http::Response> _send_in_span(sentry::Span& span, http::Request request);
    void _read_budget(const http::Response& response);
    std::string _redacted(std::string text) const;
    template <class Operation>
    auto _retrying(Operation operation) {
        return run_with_retries(std::move(operation), timings_);
    }

    std::string token;
    UserId user_id;
    std::string base_url_;
    FreelancerTimings timings_;
    http::KeepAliveClient client;
    int _remaining = 200;
    // When the last request was sent, after its pauses.
    steady_clock::time_point _last_request_time{};
    // The sending slots of requests still in their pause.
    std::multiset<steady_clock::time_point> _reserved_slots;
};

}  // namespace ostrelle::shared
