// The project-server stand-in: queues, reports, heartbeat and the improve call.
#include "standins/project_server/project_server_standin.hpp"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace ostrelle::standins {

namespace json = boost::json;

namespace faults {

Response status(unsigned code) { return Response::json(json::object{{"detail", "stand-in fault"}}, code); }

Response empty(unsigned code) {
    Response answer;
    answer.status = code;
    return answer;
}

Response not_json() { return Response::html("<html><body>Bad gateway page</body></html>"); }

// Each element is 1002 characters, 1003 with its comma. For 2000 bytes the body grows 1, 1004,
// 2007, and the closing element and bracket make it 3010. The last element is added outside the
// loop so that no comma stands before "]"; even 0 bytes gives an array of one element.
Response huge_array(std::size_t bytes) {
    const std::string element = "\"" + std::string(1000, 'x') + "\"";
    std::string body = "[";
    while (body.size() < bytes) body += element + ",";
    body += element + "]";
    Response answer = Response::text(std::move(body));
    // Assigning the whole list drops any header that Response::text set, leaving JSON as the only
    // content type.
    answer.headers = {{"Content-Type", "application/json"}};
    return answer;
}

Response slow(std::chrono::milliseconds delay, const json::value& body) {
    return Response::json(body).with_delay(delay);
}

Response redirect_to(std::string location) { return Response::redirect(std::move(location)); }

}  // namespace faults

namespace {


// The decoded path segments of a request target: ["api", "v1", "projects", id, ...].
std::vector<std::string> segments_of(const Request& request) {
    // The target is split before its segments are decoded, so an escaped slash stays inside its
    // segment: ".../projects/a%2Fb/bid-placed" has the id "a/b". A target that does not parse
    // gives no segments and therefore matches no endpoint.
    const auto url = boost::urls::parse_origin_form(request.target);
    if (!url) return {};
    return {url->segments().begin(), url->segments().end()};
}

// The project id of a report request, decoded from its one path segment.
std::optional<std::string> report_project_id(const Request& request) {
    // Checks only the shape of the path and the fixed first three segments; which report it is, by
    // the fifth segment, is left to endpoint_of().
    const auto segments = segments_of(request);
    if (segments.size() != 5 || segments[0] != "api" || segments[1] != "v1" || segments[2] != "projects")
        return std::nullopt;
    return segments[3];
}

// Removes the records whose id (text, or number in its decimal form) equals id.
void remove_record(json::value& queue, const std::string& id) {
    // The queue may hold any JSON, since tests can set broken answers; one that is not an array is
    // left as it is.
    auto* array = queue.if_array();
    if (!array) return;
    // The id from the path is text, so a number is compared through its serialized form: both
    // {"id": 7} and {"id": "7"} match "7". All matching records go, duplicates included, while
    // records without an id stay.
    const auto same_id = [&](const json::value& record) {
        const auto* object = record.if_object();
        const auto* value = object ? object->if_contains("id") : nullptr;
        if (!value) return false;
        if (const auto* s = value->if_string()) return *s == id;
        return json::serialize(*value) == id;
    };
    array->erase(std::remove_if(array->begin(), array->end(), same_id), array->end());
}

}  // namespace

ProjectServerStandin::ProjectServerStandin()
    : pending_bids_(json::array()),
      pending_messages_(json::array()),
      improved_bid_(json::object{{"summary", "stand-in summary"}, {"description", "stand-in improved bid"}}) {
    // The handlers here follow one order: a fault set for the endpoint wins, and only without one
    // is the normal answer built. A faulted request therefore leaves the queues unchanged.
    server_.route("POST", "/api/v1/heartbeat", [this](const Request&) {
        if (auto fault = take_fault(Endpoint::heartbeat)) return *fault;
        return Response::json(json::object{{"ok", true}});
    });
    server_.route("GET", "/api/v1/pending-bids", [this](const Request&) {
        if (auto fault = take_fault(Endpoint::pending_bids)) return *fault;
        return Response::json(pending_bids());
    });
    server_.route("GET", "/api/v1/pending-messages", [this](const Request&) {
        if (auto fault = take_fault(Endpoint::pending_messages)) return *fault;
        return Response::json(pending_messages());
    });
    // A prefix route, because the project id sits in the middle of the path. endpoint_of() then
    // decides which report it is, and an unknown ending gets a 404 without using up a fault.
    server_.route_prefix("POST", "/api/v1/projects/", [this](const Request& request) {
        const auto endpoint = endpoint_of(request);
        if (!endpoint) return Response::text(fmt::format("no such report: {}", request.target), 404);
        return answer_report(request, *endpoint);
    });
    server_.route("POST", "/api/v1/bid-intelligence/improve", [this](const Request&) {
        if (auto fault = take_fault(Endpoint::improve)) return *fault;
        // Locked only after take_fault() has returned, because that method takes the same mutex
        // and std::mutex cannot be locked twice by one thread.
        std::lock_guard lock(mutex_);
        return Response::json(improved_bid_);
    });
}

// Members are destroyed in reverse order, so server_, declared first, would outlive the mutex,
// queues and faults its handlers use. Stopping it here comes before any of them is destroyed.
ProjectServerStandin::~ProjectServerStandin() { stop(); }

void ProjectServerStandin::start(unsigned short port) { server_.start(port); }
void ProjectServerStandin::stop() { server_.stop(); }

std::string ProjectServerStandin::base_url() const { return server_.base_url(); }
std::string ProjectServerStandin::api_base() const { return server_.base_url() + "/api/v1"; }

void ProjectServerStandin::set_pending_bids(json::value answer) {
    std::lock_guard lock(mutex_);
    pending_bids_ = std::move(answer);
}

void ProjectServerStandin::set_pending_messages(json::value answer) {
    std::lock_guard lock(mutex_);
    pending_messages_ = std::move(answer);
}

// Returns a copy made under the lock, so a report that removes a record later does not change what
// the caller holds.
json::value ProjectServerStandin::pending_bids() const {
    std::lock_guard lock(mutex_);
    return pending_bids_;
}

json::value ProjectServerStandin::pending_messages() const {
    std::lock_guard lock(mutex_);
    return pending_messages_;
}

void ProjectServerStandin::set_improved_bid(json::value answer) {
    std::lock_guard lock(mutex_);
    improved_bid_ = std::move(answer);
}

void ProjectServerStandin::set_fault(Endpoint endpoint, Response answer) {
    std::lock_guard lock(mutex_);
    faults_[endpoint] = Fault{std::move(answer), false};
}

// An endpoint has one fault at a time. This replaces a standing fault too, and once it is used the
// endpoint answers normally; the earlier fault does not come back.
void ProjectServerStandin::set_fault_once(Endpoint endpoint, Response answer) {
    std::lock_guard lock(mutex_);
    faults_[endpoint] = Fault{std::move(answer), true};
}

void ProjectServerStandin::clear_fault(Endpoint endpoint) {
    std::lock_guard lock(mutex_);
    faults_.erase(endpoint);
}

std::optional<Response> ProjectServerStandin::take_fault(Endpoint endpoint) {
    std::lock_guard lock(mutex_);
    const auto it = faults_.find(endpoint);
    if (it == faults_.end()) return std::nullopt;
    // Copied before the erase, which destroys the stored answer. Finding and erasing share one
    // lock, so two simultaneous requests cannot both receive a one-time fault.
    Response answer = it->second.answer;
    if (it->second.once) faults_.erase(it);
    return answer;
}

Response ProjectServerStandin::answer_report(const Request& request, Endpoint endpoint) {
    if (auto fault = take_fault(endpoint)) return *fault;
    try {
        // Called only for its exception: the parsed body is not used. A body that is not JSON gets
        // a 422 before the queue is touched, so the record stays pending.
        request.json();
    } catch (const std::exception& e) {
        return Response::json(json::object{{"detail", fmt::format("body is not JSON: {}", e.what())}}, 422);
    }
    const auto id = report_project_id(request).value_or("");
    std::lock_guard lock(mutex_);
    // Only the two report endpoints reach this point, so anything but bid_placed means
    // message_sent. An id that matches no record still gets the ok answer, which lets a report be
    // repeated.
    remove_record(endpoint == Endpoint::bid_placed ? pending_bids_ : pending_messages_, id);
    return Response::json(json::object{{"ok", true}, {"project_id", id}});
}

std::vector<Request> ProjectServerStandin::requests() const { return server_.requests(); }

std::vector<Request> ProjectServerStandin::requests_to(Endpoint endpoint) const {
    std::vector<Request> matching;
    for (auto& request : server_.requests())
        if (endpoint_of(request) == endpoint) matching.push_back(std::move(request));
    // Requests are sorted by method and path alone, so those answered with a fault or a 422 are
    // included.
    return matching;
}

std::optional<Request> ProjectServerStandin::wait_for(Endpoint endpoint, std::size_t count,
                                                      std::chrono::milliseconds timeout) const {
    std::optional<Request> found;
    // The predicate counts from the start of the log each time, so requests that came before the
    // call count too. For the second heartbeat in heartbeat, bid fetch, heartbeat, it copies the
    // third entry. The result of the wait itself is not needed: found stays empty on time-out.
    server_.wait_until(
        [&](const std::vector<Request>& log) {
            std::size_t seen = 0;
            for (const auto& request : log) {
                if (endpoint_of(request) == endpoint && ++seen == count) {
                    found = request;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

std::optional<Endpoint> ProjectServerStandin::endpoint_of(const Request& request) {
    const auto segments = segments_of(request);
    const auto is = [&](std::string_view method, std::initializer_list<std::string_view> path) {
        // Comparing both ranges by their ends makes the lengths count as well, so a longer path
        // such as "/api/v1/heartbeat/x" does not match. The query is not part of the segments and
        // plays no role.
        return request.method == method && std::equal(segments.begin(), segments.end(), path.begin(), path.end());
    };
    if (is("POST", {"api", "v1", "heartbeat"})) return Endpoint::heartbeat;
    if (is("GET", {"api", "v1", "pending-bids"})) return Endpoint::pending_bids;
    if (is("GET", {"api", "v1", "pending-messages"})) return Endpoint::pending_messages;
    if (is("POST", {"api", "v1", "bid-intelligence", "improve"})) return Endpoint::improve;
    // A project id is returned only for exactly five segments, so segments[4] exists below.
    if (request.method == "POST" && report_project_id(request)) {
        if (segments[4] == "bid-placed") return Endpoint::bid_placed;
        if (segments[4] == "message-sent") return Endpoint::message_sent;
    }
    return std::nullopt;
}

std::string summary(const ProjectServerStandin& server) {
    const struct {
        Endpoint endpoint;
        std::string_view name;
    } endpoints[] = {
        {Endpoint::heartbeat, "heartbeats"},
        {Endpoint::pending_bids, "bid-queue fetches"},
        {Endpoint::pending_messages, "message-queue fetches"},
        {Endpoint::bid_placed, "bid-placed reports"},
        {Endpoint::message_sent, "message-sent reports"},
        {Endpoint::improve, "improve calls"},
    };
    std::string text = "Project server stand-in received:\n";
    // The longest name, "message-queue fetches", has 21 characters, so a width of 22 keeps the
    // counts in one column.
    for (const auto& [endpoint, name] : endpoints)
        text += fmt::format("  {:<22} {}\n", name, server.requests_to(endpoint).size());
    // Reports are grouped by kind, bids first, and keep their arrival order only within each
    // group.
    for (const auto endpoint : {Endpoint::bid_placed, Endpoint::message_sent}) {
        for (const auto& request : server.requests_to(endpoint))
            text += fmt::format("  {} {}  {}\n", request.method, request.path, request.body);
    }
    return text;
}

}  // namespace ostrelle::standins
