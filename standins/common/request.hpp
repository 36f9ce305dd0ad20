#pragma once
// One HTTP request as a stand-in server's handlers see it: decoded path and query,
// headers, cookies, and the body read as a form or as JSON on demand.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/value.hpp>

namespace ostrelle::standins {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;  // "GET", "POST", ...
    std::string target;  // as sent: "/projects/7?variant=popups"
    std::string path;    // percent-decoded path without the query
    Fields query;        // decoded query parameters in order; a key may repeat
    Fields headers;      // in order as sent
    std::string body;
    // Which connection of the server carried it, counted from 1 in accepting order.
    std::uint64_t connection = 0;
    // When the server had read it whole; the wall clock, so that it compares with the
    // time stamps of another process's log lines.
    std::chrono::system_clock::time_point received{};

    // Builds the record from a parsed Beast request; a target that is not a valid
    // origin-form URL keeps its raw text as path and an empty query.
    static Request from_beast(const boost::beast::http::request<boost::beast::http::string_body>& raw);

    // First header of that name, case ignored.
    std::optional<std::string> header(std::string_view name) const;
    // First query parameter of that name.
    std::optional<std::string> query_param(std::string_view name) const;
    // Value of a cookie from the Cookie header(s).
    std::optional<std::string> cookie(std::string_view name) const;
    // The body as application/x-www-form-urlencoded fields ('+' read as a blank);
    // empty when the body is not a valid form.
    Fields form() const;
    std::optional<std::string> form_field(std::string_view name) const;
    // The body as JSON; throws std::invalid_argument naming the parse error.
    boost::json::value json() const;
};

}  // namespace ostrelle::standins
