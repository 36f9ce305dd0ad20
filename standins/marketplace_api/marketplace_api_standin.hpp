#pragma once
// A stand-in for the marketplace's REST API on 127.0.0.1, for the API client's tests,
// the operators' command and the benchmarks. Serves everything under /api/: records
// every request as it arrived (method, path, raw query, headers, body, which
// connection carried it, when) and answers from a script.
//
//   MarketplaceApiStandin api;
//   api.script({.method = "GET", .path = "/api/projects/0.1/projects/7/",
//               .response = Response::json({{"status", "success"}, {"result", {{"id", 7}}}})});
//   api.script({.response = Response::text("boom", 500)});    // the next request, whatever it is
//   api.start();
//   api.origin();                       // "http://127.0.0.1:PORT" -> FREELANCER_BASE
//   api.wait_for_requests(2, 5s);
//
// Script: each request takes the first scripted answer whose method and path (when
// given) match it, and uses it up; when none matches it gets the default answer,
// {"status": "success", "result": {}} unless set_default_answer() says otherwise.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "standins/common/http_server.hpp"

namespace ostrelle::standins {

struct ScriptedAnswer {
    std::optional<std::string> method{};
    std::optional<std::string> path{};
    Response response{};
};

struct ApiRequest {
    std::string method;
    std::string path;       // decoded, e.g. "/api/projects/0.1/bids/"
    std::string raw_query;  // as sent, without "?"
    Fields headers;
    std::string body;
    std::uint64_t connection = 0;
    std::chrono::steady_clock::time_point received;

    std::optional<std::string> header(std::string_view name) const;
};

// Reads a script from JSON: {"default": ANSWER, "answers": [ANSWER, ...]} where an
// ANSWER is {"method", "path", "status" (200), "headers" {name: value}, "body" (any
// JSON; a string is sent as it stands), "delay_ms"}. Throws std::invalid_argument.
struct Script {
    std::optional<Response> default_answer;
    std::vector<ScriptedAnswer> answers;
};
Script parse_script(const boost::json::value& script);

class MarketplaceApiStandin {
public:
    MarketplaceApiStandin();

    void start(unsigned short port = 0);
    void stop();
    // The marketplace web origin the client's FREELANCER_BASE names.
    std::string origin() const { return server_.base_url(); }

    void script(ScriptedAnswer answer);
    void load(const Script& script);
    void set_default_answer(Response response);

    std::vector<ApiRequest> requests() const;
    // Waits until count requests have arrived; false on time-out.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    Response answer(const Request& request);

    HttpServer server_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::deque<ScriptedAnswer> script_;
    Response default_answer_;
    std::vector<ApiRequest> requests_;
};

// The recorded requests as a JSON array, one object per request.
boost::json::array requests_json(const std::vector<ApiRequest>& requests);

}  // namespace ostrelle::standins
