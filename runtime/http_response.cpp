// HTTP answers: status checks and JSON bodies, with texts a person can act on.
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "runtime/http_client.hpp"
#include "runtime/net_endpoint.hpp"
#include "runtime/text.hpp"

namespace ostrelle::http {

namespace {

// The URL as error texts may show it: no query (it can hold keys), no user info.
std::string shown_url(const Request& request) {
    try {
        return net::parse_endpoint(request.url, "http", "https").display;
    } catch (const HttpError&) {
        return request.url.substr(0, request.url.find_first_of("?#"));
    }
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (boost::beast::iequals(key, name)) return value;
    }
    return std::nullopt;
}

void Response::raise_for_status(const Request& request) const {
    if (ok()) return;
    auto known = boost::beast::http::int_to_status(status);
    std::string reason = known == boost::beast::http::status::unknown
                             ? std::string()
                             : " " + std::string(boost::beast::http::obsolete_reason(known));
    throw HttpError(fmt::format("HTTP {}{} for {} {}", status, reason, request.method, shown_url(request)), status);
}

boost::json::value Response::json() const {
    if (body.empty()) throw BodyError(fmt::format("HTTP {} answer has an empty body where JSON was expected", status));
    boost::system::error_code error;
    auto value = boost::json::parse(body, error);
    if (error) {
        throw BodyError(fmt::format("HTTP {} answer is not JSON ({}): {}", status, error.message(),
                                    text::cut(body, 80)));
    }
    return value;
}

}  // namespace ostrelle::http
