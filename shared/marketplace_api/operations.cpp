// The operations of FreelancerClient: one request each (get_or_create_thread makes
// two), each under the retry policy.
#include <cmath>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "shared/marketplace_api/freelancer_client.hpp"

namespace ostrelle::shared {

namespace json = boost::json;

namespace {

// Turns each marketplace operation into an HTTP method, a path and parameters, and passes them to
// _request inside _retrying, so that a retry runs the whole lambda again. Look-ups that return a
// list share _list, which picks one member out of the result. The other operations return the
// result as it came, except get_or_create_thread, which chains a look-up and create_thread and
// reduces their answers to an id. The tasks hold a plain pointer to the client, so it must outlive
// them.
const std::string TRUE_FLAG = "true";

// A number as a query parameter: whole numbers without a fractional part.
std::string decimal(double number) {
    // The cast is undefined for NaN, infinities and values beyond long long, so the first and last
    // tests guard it. 50.0 passes and becomes "50"; 12.5 fails the trunc test and is formatted as
    // "12.5".
    if (std::isfinite(number) && number == std::trunc(number) && std::abs(number) < 1e15)
        return fmt::format("{}", static_cast<long long>(number));
    return fmt::format("{}", number);
}

std::string user_id_text(const UserId& user_id) {
    // Both alternatives give plain text, so the numeric default 0 becomes "0" and a configured
    // "4242" is sent unchanged.
    return std::visit([](const auto& id) { return fmt::format("{}", id); }, user_id);
}

json::value user_id_json(const UserId& user_id) {
    // Unlike the query form, JSON keeps the alternative's type: the number 0 stays a number, while
    // a configured "4242" is sent as a JSON string.
    return std::visit([](const auto& id) { return json::value(id); }, user_id);
}

// The member of an operation's result, or [] when the result has none.
json::value member_or_empty(const json::value& result, std::string_view key) {
    // A null or array result also ends in []. A member that is present but null is returned as
    // null, so callers of the list operations can still receive a non-array.
    if (const auto* object = result.if_object()) {
        if (const auto* member = object->if_contains(key)) return *member;
    }
    return json::array();
}

// A present id that is not null, zero, false or empty.
bool meaningful(const json::value* id) {
    if (!id || id->is_null()) return false;
    if (const auto* text = id->if_string()) return !text->empty();
    // Boost.JSON stores a number as one of three kinds, and each getter requires the matching
    // kind, hence one test per kind.
    if (id->is_int64()) return id->get_int64() != 0;
    if (id->is_uint64()) return id->get_uint64() != 0;
    if (id->is_double()) return id->get_double() != 0;
    if (id->is_bool()) return id->get_bool();
    return true;
}

json::value id_of(const json::value& record) {
    // A record that is not an object and one without "id" both give null, which callers cannot
    // tell from an explicit null id.
    if (const auto* object = record.if_object()) {
        if (const auto* id = object->if_contains("id")) return *id;
    }
    return nullptr;
}

// The thread id a look-up's first element names: the id inside "thread" when it is
// meaningful, else the element's own id.
json::value thread_id_of(const json::value& first) {
    if (const auto* element = first.if_object()) {
        if (const auto* thread = element->if_contains("thread"); thread && thread->is_object()) {
            const auto* inner = thread->get_object().if_contains("id");
            // For {"id": 7, "thread": {"id": 42}} this returns 42. With an inner id of 0 the
            // function falls through and returns 7.
            if (meaningful(inner)) return *inner;
        }
    }
    return id_of(first);
}

}  // namespace

// The operations return the policy's task without being coroutines themselves, so
// each attempt's lambda owns copies of the arguments. (GCC 12 also rejects braced
// lists inside a co_await expression.)

task<json::value> FreelancerClient::_list(std::string path, http::Fields query, std::string_view member) {
    // This lambda is a coroutine that reads its captures after suspending, so the lambda object
    // must stay alive during each attempt; run_with_retries holds it as its own parameter. member
    // is only a view, so callers must pass text that outlives the task, as the literals below do.
    return _retrying([this, path = std::move(path), query = std::move(query), member]() -> task<json::value> {
        // The query is copied because the options are moved into the request, and the next attempt
        // needs the captured original intact.
        RequestOptions options{.query = query};
        const auto result = co_await _request("GET", path, std::move(options));
        co_return member_or_empty(result, member);
    });
}

task<json::value> FreelancerClient::search_projects(std::string query, int limit, double min_budget,
                                                    std::string project_type) {
    return _list("/projects/0.1/projects/active/",
                 {{"query", std::move(query)},
                  {"limit", std::to_string(limit)},
                  {"full_description", TRUE_FLAG},
                  {"job_details", TRUE_FLAG},
                  {"min_budget", decimal(min_budget)},
                  {"project_types[]", std::move(project_type)},
                  {"sort_field", "time_submitted"}},
                 "projects");
}

task<json::value> FreelancerClient::get_project(std::int64_t project_id) {
    // No co_await is needed here: the lambda just returns the task of _request, which takes its
    // path and options by value.
    return _retrying([this, project_id] {
        return _request("GET", fmt::format("/projects/0.1/projects/{}/", project_id),
                        {.query = {{"full_description", TRUE_FLAG},
                                   {"attachment_details", TRUE_FLAG},
                                   {"job_details", TRUE_FLAG}}});
    });
}

task<json::value> FreelancerClient::create_thread(std::int64_t project_id, std::int64_t owner_id) {
    return _retrying([this, project_id, owner_id] {
        return _request("POST", "/messages/0.1/threads/",
                        {.query = {{"members[]", user_id_text(user_id)},
                                   {"members[]", std::to_string(owner_id)},
                                   {"context_type", "project"},
                                   {"context", std::to_string(project_id)}}});
    });
}

task<json::value> FreelancerClient::get_or_create_thread(std::int64_t project_id, std::int64_t owner_id) {
    // Server errors do not reach this outer policy: the look-up's are caught below, and
    // create_thread turns its own into RetriesExhaustedError. A creation that keeps failing
    // therefore makes three POSTs, not nine.
    return _retrying([this, project_id, owner_id]() -> task<json::value> {
        RequestOptions lookup{
            .query = {{"context_type", "project"}, {"context", std::to_string(project_id)}, {"limit", "1"}}};
        // The optional separates "no thread listed" from "thread listed without an id". In the
        // second case it holds a JSON null, which is returned without creating another thread.
        std::optional<json::value> found;
        try {
            const auto result = co_await _request("GET", "/messages/0.1/threads/", std::move(lookup));
            const auto threads = member_or_empty(result, "threads");
            if (const auto* list = threads.if_array(); list && !list->empty()) found = thread_id_of(list->front());
        } catch (const FreelancerAPIError&) {
            // A look-up the API refuses, whatever its status, falls back on creating.
        }
        if (found) co_return *found;
        // Creation stands after the try block because co_await is not allowed inside a catch
        // handler. Failures other than FreelancerAPIError, such as a time-out in the look-up,
        // never get here.
        const auto created = co_await create_thread(project_id, owner_id);
        const auto* object = created.if_object();
        const auto* thread = object ? object->if_contains("thread") : nullptr;
        // Accepts both answer shapes: {"thread": {"id": 5}} and {"id": 5} each give 5.
        co_return id_of(thread ? *thread : created);
    });
}

task<json::value> FreelancerClient::post_message(std::int64_t thread_id, std::string message) {
    return _retrying([this, thread_id, message = std::move(message)] {
        return _request("POST", fmt::format("/messages/0.1/threads/{}/messages/", thread_id),
                        {.query = {{"message", message}}});
    });
}

task<json::value> FreelancerClient::place_bid(std::int64_t project_id, double amount,
                                              std::optional<std::string> description, int milestone_percentage) {
    // The optional is tested before it is dereferenced.
    const bool described = description && !description->empty();
    json::object body;
    body["project_id"] = project_id;
    body["bidder_id"] = user_id_json(user_id);
    body["amount"] = amount;
    body["period"] = BID_PERIOD_DAYS;
    body["milestone_percentage"] = milestone_percentage;
    body["description"] = described ? *description : std::string(BID_INTRO);
    // The body is built once, outside the lambda, and copied into each request, so every attempt
    // sends the same bid.
    return _retrying([this, body = std::move(body)] { return _request("POST", "/projects/0.1/bids/", {.json = body}); });
}

task<json::value> FreelancerClient::update_bid(std::int64_t bid_id, double amount) {
    json::object body;
    body["amount"] = amount;
    body["period"] = BID_PERIOD_DAYS;
    // A custom description given to place_bid is overwritten by this.
    body["description"] = BID_INTRO;
    return _retrying([this, bid_id, body = std::move(body)] {
        return _request("PUT", fmt::format("/projects/0.1/bids/{}/", bid_id), {.json = body});
    });
}

task<json::value> FreelancerClient::get_bids(std::int64_t project_id) {
    // One request only: up to 100 bids are asked for, and no further page is fetched.
    return _list("/projects/0.1/bids/", {{"projects[]", std::to_string(project_id)}, {"limit", "100"}}, "bids");
}

task<json::value> FreelancerClient::get_my_bids() {
    return _list("/projects/0.1/bids/", {{"bidders[]", user_id_text(user_id)}, {"limit", "100"}}, "bids");
}

task<json::value> FreelancerClient::get_messages(std::int64_t thread_id) {
    return _list("/messages/0.1/messages/", {{"threads[]", std::to_string(thread_id)}, {"limit", "100"}}, "messages");
}

task<json::value> FreelancerClient::get_awarded_projects() {
    return _list("/projects/0.1/projects/",
                 {{"owners[]", user_id_text(user_id)}, {"project_statuses[]", "active"}, {"limit", "50"}}, "projects");
}

}  // namespace ostrelle::shared
