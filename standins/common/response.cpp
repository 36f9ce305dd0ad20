#include "standins/common/response.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

namespace ostrelle::standins {

Response Response::text(std::string body, unsigned status) {
    Response response;
    response.status = status;
    response.body = std::move(body);
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    return response;
}

Response Response::html(std::string body, unsigned status) {
    Response response;
    response.status = status;
    response.body = std::move(body);
    response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    return response;
}

Response Response::json(const boost::json::value& body, unsigned status) {
    Response response;
    response.status = status;
    response.body = boost::json::serialize(body);
    response.headers.emplace_back("Content-Type", "application/json");
    return response;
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

Response& Response::with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

Response& Response::with_delay(std::chrono::milliseconds value) {
    delay = value;
    return *this;
}

Response& Response::with_cookie(std::string_view name, std::string_view value, std::string_view attributes) {
    auto cookie = fmt::format("{}={}; Path=/", name, value);
    if (!attributes.empty()) cookie += fmt::format("; {}", attributes);
    headers.emplace_back("Set-Cookie", std::move(cookie));
    return *this;
}

}  // namespace ostrelle::standins
