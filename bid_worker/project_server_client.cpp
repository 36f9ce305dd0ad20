// The project server's HTTP JSON calls: heartbeat, queues, reports and the improve call.
#include "bid_worker/project_server_client.hpp"

#include <boost/json/object.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>

#include "runtime/http_client.hpp"

namespace ostrelle::bid_worker {

namespace {

// The dot is left out of this set although URL syntax lets it stand unescaped, so the id "a/b.c"
// becomes "a%2Fb%2Ec".
constexpr auto PATH_SEGMENT_SAFE = boost::urls::grammar::alnum_chars + boost::urls::grammar::lut_chars("-_~");

}  // namespace

std::string project_path_segment(std::string_view id) { return boost::urls::encode(id, PATH_SEGMENT_SAFE); }

ProjectServerClient::ProjectServerClient(std::string api_base, std::string projects_api_url,
                                         std::string agent_api_key, WorkerTimings timings)
    : api_base_(std::move(api_base)),
      projects_api_url_(std::move(projects_api_url)),
      agent_api_key_(std::move(agent_api_key)),
      timings_(timings) {}

// Shared path of the queue, report and improve calls; the heartbeat goes its own way. The
// parameters are taken by value so that they live in the coroutine's own frame while the request
// is pending. A body of nullopt leaves the request without JSON, which is how the two GET calls
// use it.
task<json::value> ProjectServerClient::call(std::string method, std::string url, std::optional<json::value> body,
                                            bool with_key, milliseconds timeout) {
    http::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.json = std::move(body);
    request.timeout = timeout;
    // The key goes out only when the caller asks for it. Among the users of this method that is
    // the improve call alone; the queue and report calls pass false.
    if (with_key) request.headers.emplace_back("X-Agent-Key", agent_api_key_);
    const auto response = co_await http::send(request);
    // The status is tested before the body is decoded, so an error page that is not JSON is
    // reported by its status and not as a bad body. The request is needed again here, which is why
    // it was not moved into send.
    response.raise_for_status(request);
    co_return response.json();
}

// Builds its request by hand because call() would throw on a status outside 2xx and on a body that
// is not JSON. Here the response is dropped unread, so a 500 or an empty answer counts as a
// heartbeat sent.
task<void> ProjectServerClient::send_heartbeat() {
    http::Request request;
    request.method = "POST";
    request.url = projects_api_url_ + "/api/v1/heartbeat";
    json::object body;
    body["component"] = "bid-worker";
    request.json = std::move(body);
    request.headers.emplace_back("X-Agent-Key", agent_api_key_);
    request.timeout = timings_.heartbeat_timeout;
    try {
        co_await http::send(std::move(request));
    } catch (...) {
        // A cancellation still ends the heartbeat task; any other failure is silent.
        if (is_cancellation(std::current_exception())) throw;
    }
}

task<json::value> ProjectServerClient::get_pending_bids() {
    co_return co_await call("GET", api_base_ + "/pending-bids", std::nullopt, false, timings_.queue_call_timeout);
}

task<json::value> ProjectServerClient::mark_bid_placed(std::string project_id, bool sponsored) {
    json::object body;
    body["sponsored"] = sponsored;
    // The id is encoded before it is joined to the path, so "12/7" gives
    // "/projects/12%2F7/bid-placed", still one segment between the fixed parts.
    co_return co_await call("POST", api_base_ + "/projects/" + project_path_segment(project_id) + "/bid-placed",
                            std::move(body), false, timings_.queue_call_timeout);
}

task<json::value> ProjectServerClient::get_pending_messages() {
    co_return co_await call("GET", api_base_ + "/pending-messages", std::nullopt, false,
                            timings_.queue_call_timeout);
}

task<json::value> ProjectServerClient::mark_message_sent(std::string project_id,
                                                         std::optional<std::int64_t> owner_id) {
    json::object body;
    // The field is written in both cases: without an owner the body is {"owner_id":null}, not an
    // empty object.
    body["owner_id"] = owner_id ? json::value(*owner_id) : json::value(nullptr);
    co_return co_await call("POST", api_base_ + "/projects/" + project_path_segment(project_id) + "/message-sent",
                            std::move(body), false, timings_.queue_call_timeout);
}

// Besides the failures of call(), this can throw RecordError, because the decoded answer is then
// read by improved_bid_from. It has its own time-out, by default 60 s against the 15 s of the
// queue calls.
task<ImprovedBid> ProjectServerClient::get_improved_bid(std::string project_title, std::string project_description,
                                                       json::array competing_bids,
                                                       std::optional<std::string> project_id) {
    json::object body;
    body["project_id"] = project_id ? json::value(*project_id) : json::value(nullptr);
    body["project_title"] = project_title;
    body["project_description"] = project_description;
    body["competing_bids"] = std::move(competing_bids);
    const auto answer = co_await call("POST", api_base_ + "/bid-intelligence/improve", std::move(body), true,
                                      timings_.improve_timeout);
    co_return improved_bid_from(answer);
}

}  // namespace ostrelle::bid_worker
