// Building a stand-in's answers: text, HTML and JSON bodies, delays and silence.
#include "standins/common/response.hpp"

#include <algorithm>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

namespace ostrelle::standins {

namespace {

// Fills in Response records that describe an answer; nothing here writes to a connection. The
// static makers start a fresh record, the text, HTML and JSON ones through this helper so that
// Content-Type is set in one place. The chained setters then change that record and return a
// reference to it, so a chain that starts from a maker must be copied or returned before the full
// expression ends.
Response with_body(std::string body, std::string content_type, unsigned status) {
    Response response;
    response.status = status;
    response.body = std::move(body);
    response.headers.emplace_back("Content-Type", std::move(content_type));
    return response;
}

}  // namespace

Response Response::text(std::string body, unsigned status) {
    return with_body(std::move(body), "text/plain; charset=utf-8", status);
}

Response Response::html(std::string body, unsigned status) {
    return with_body(std::move(body), "text/html; charset=utf-8", status);
}

Response Response::json(const boost::json::value& body, unsigned status) {
    return with_body(boost::json::serialize(body), "application/json", status);
}

Response Response::redirect(std::string location, unsigned status) {
    Response response;
    response.status = status;
    response.headers.emplace_back("Location", std::move(location));
    return response;
}

Response Response::hang() {
    Response response;
    response.never_answer = true;
    return response;
}

Response Response::closed_unanswered() {
    Response response;
    response.close_unanswered = true;
    return response;
}

// Appends without looking for an earlier header of that name: after text(), adding "Content-Type"
// leaves two of them, in that order.
Response& Response::with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

Response& Response::with_delay(std::chrono::milliseconds value) {
    delay = value;
    return *this;
}

// Only the limit is stored and body stays whole, because the head must still announce the full
// length.
Response& Response::cut_body_at(std::size_t bytes) {
    body_cut_at = bytes;
    return *this;
}

// Adds to the list, so calls with 100 and then 103 keep both in that order, whereas a second
// with_delay replaces the first.
Response& Response::with_interim(unsigned status) {
    interim.push_back(status);
    return *this;
}

Response& Response::with_bytes_after(std::string bytes) {
    bytes_after = std::move(bytes);
    return *this;
}

Response& Response::with_unasked_after(std::string bytes) {
    unasked_after = std::move(bytes);
    return *this;
}

Response& Response::dribbled(std::size_t piece_bytes, std::chrono::milliseconds pause) {
    // A piece of 0 bytes would never get through the body, so 0 becomes 1.
    dribble = Dribble{std::max<std::size_t>(piece_bytes, 1), pause};
    return *this;
}

Response& Response::with_cookie(std::string_view name, std::string_view value, std::string_view attributes) {
    // Name and value go in unescaped, so neither may hold a semicolon. "a", "1" and "HttpOnly"
    // give "a=1; Path=/; HttpOnly".
    auto cookie = fmt::format("{}={}; Path=/", name, value);
    if (!attributes.empty()) cookie += fmt::format("; {}", attributes);
    headers.emplace_back("Set-Cookie", std::move(cookie));
    return *this;
}

}  // namespace ostrelle::standins
