// The marketplace REST API stand-in: recorded requests, scripted answers.
#include "standins/marketplace_api/marketplace_api_standin.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/beast/core/string.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

namespace ostrelle::standins {

namespace json = boost::json;

namespace {

Response success_answer() { return Response::json(json::object{{"status", "success"}, {"result", json::object{}}}); }

// Missing and null both give nullopt, which answer() takes as "matches anything". An empty string
// is kept as a value, so "path": "" matches only a request whose path is empty.
std::optional<std::string> optional_text(const json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string()) throw std::invalid_argument(fmt::format("\"{}\" must be a string", key));
    return std::string(value->get_string());
}

Response parse_response(const json::object& answer) {
    Response response;
    response.status = 200;
    if (const auto* status = answer.if_contains("status")) response.status = json::value_to<unsigned>(*status);
    if (const auto* body = answer.if_contains("body")) {
        // A string body goes out without quotes and gets no Content-Type here; any other JSON is
        // serialized and labelled. So "body": "null" and "body": null send the same four letters,
        // but only the second is marked application/json.
        if (const auto* text = body->if_string()) {
            response.body = std::string(*text);
        } else {
            response.body = json::serialize(*body);
            response.headers.emplace_back("Content-Type", "application/json");
        }
    }
    if (const auto* headers = answer.if_contains("headers")) {
        for (const auto& [name, value] : headers->as_object())
            response.headers.emplace_back(std::string(name), std::string(value.as_string()));
    }
    if (const auto* delay = answer.if_contains("delay_ms"))
        response.delay = std::chrono::milliseconds(json::value_to<long long>(*delay));
    return response;
}

ScriptedAnswer parse_answer(const json::value& value) {
    const auto* answer = value.if_object();
    if (!answer) throw std::invalid_argument("every answer of the script must be a JSON object");
    return ScriptedAnswer{optional_text(*answer, "method"), optional_text(*answer, "path"), parse_response(*answer)};
}

}  // namespace

std::optional<std::string> ApiRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (boost::beast::iequals(key, name)) return value;
    }
    return std::nullopt;
}

Script parse_script(const json::value& value) {
    const auto* object = value.if_object();
    if (!object) throw std::invalid_argument("the script must be a JSON object");
    Script script;
    try {
        // The default goes through the same parser as the other answers, but only its response is
        // kept: a "method" or "path" in it must still be a string or null, and then has no effect.
        if (const auto* fallback = object->if_contains("default"))
            script.default_answer = parse_answer(*fallback).response;
        if (const auto* answers = object->if_contains("answers")) {
            for (const auto& answer : answers->as_array()) script.answers.push_back(parse_answer(answer));
        }
    } catch (const boost::system::system_error& error) {
        // Wrong kinds found by value_to and the as_ accessors arrive as system_error. They are
        // turned into the invalid_argument that callers expect and that optional_text() and
        // parse_answer() throw directly.
        throw std::invalid_argument(fmt::format("the script has a value of the wrong kind: {}", error.what()));
    }
    return script;
}

// The route captures this, so the object has to stay at one address; its mutex already rules out
// copying and moving.
MarketplaceApiStandin::MarketplaceApiStandin() : default_answer_(success_answer()) {
    server_.route_prefix("*", "/api/", [this](const Request& request) { return answer(request); });
}

void MarketplaceApiStandin::start(unsigned short port) { server_.start(port); }

void MarketplaceApiStandin::stop() { server_.stop(); }

void MarketplaceApiStandin::script(ScriptedAnswer answer) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(answer));
}

// Adds to the queue instead of replacing it: with two answers waiting, loading three leaves five,
// the older ones first in line. A script without a default leaves the current default in force.
void MarketplaceApiStandin::load(const Script& script) {
    std::lock_guard lock(mutex_);
    if (script.default_answer) default_answer_ = *script.default_answer;
    script_.insert(script_.end(), script.answers.begin(), script.answers.end());
}

void MarketplaceApiStandin::set_default_answer(Response response) {
    std::lock_guard lock(mutex_);
    default_answer_ = std::move(response);
}

std::vector<ApiRequest> MarketplaceApiStandin::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// The count covers the object's whole life, since requests_ is never cleared: after three
// requests, waiting for two returns true at once, and waiting for two more means passing five. The
// lock is released during the wait, so answer() can record meanwhile.
bool MarketplaceApiStandin::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

Response MarketplaceApiStandin::answer(const Request& request) {
    const auto question = request.target.find('?');
    ApiRequest recorded{
        .method = request.method,
        .path = request.path,
        .raw_query = question == std::string::npos ? std::string() : request.target.substr(question + 1),
        .headers = request.headers,
        .body = request.body,
        .connection = request.connection,
        .received = std::chrono::steady_clock::now(),
    };
    Response response;
    {
        // Recording and choosing happen under one lock, so concurrent requests use up the script
        // in the same order as they appear in requests_, and no scripted answer is given twice.
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(recorded));
        // Compares with request because recorded has been moved from by now. An answer with
        // neither method nor path matches every request, so one placed early in the script is
        // taken before more specific ones behind it.
        const auto matches = [&](const ScriptedAnswer& scripted) {
            return (!scripted.method || *scripted.method == request.method) &&
                   (!scripted.path || *scripted.path == request.path);
        };
        if (auto found = std::find_if(script_.begin(), script_.end(), matches); found != script_.end()) {
            response = found->response;
            script_.erase(found);
        } else {
            response = default_answer_;
        }
    }
    arrived_.notify_all();
    return response;
}

json::array requests_json(const std::vector<ApiRequest>& requests) {
    json::array out;
    for (const auto& request : requests) {
        json::object headers;
        // Assignment by name keeps one value per header: if a request carried the same name twice,
        // the later value is the one shown.
        for (const auto& [name, value] : request.headers) headers[name] = value;
        out.push_back(json::object{{"method", request.method},
                                   {"path", request.path},
                                   {"query", request.raw_query},
                                   {"headers", std::move(headers)},
                                   {"body", request.body},
                                   {"connection", request.connection}});
    }
    return out;
}

}  // namespace ostrelle::standins
