// Reading a stand-in's request: path, query, headers, cookies, form and JSON bodies.
#include "standins/common/request.hpp"

#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>

#include "runtime/text.hpp"

namespace ostrelle::standins {
namespace {

namespace urls = boost::urls;

// Order and repeated names are kept. A name without "=" gets an empty value, so "?a" and "?a="
// look the same afterwards.
Fields decode_params(const urls::params_view& params) {
    Fields fields;
    for (auto param : params) fields.emplace_back(param.key, param.has_value ? param.value : std::string());
    return fields;
}

// The first of several equal names wins: "a=1&a=2" gives "1" for a. Names are compared with case.
std::optional<std::string> first_value(const Fields& fields, std::string_view name) {
    for (const auto& [key, value] : fields)
        if (key == name) return value;
    return std::nullopt;
}

// Returns a view into the caller's text, valid only as long as that text is.
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

Request Request::from_beast(const boost::beast::http::request<boost::beast::http::string_body>& raw) {
    Request request;
    request.method = std::string(raw.method_string());
    request.target = std::string(raw.target());
    request.body = raw.body();
    for (const auto& field : raw) request.headers.emplace_back(field.name_string(), field.value());

    // A target that is not in origin form, such as "*" or a full URL, becomes the path unchanged,
    // and the query stays empty.
    auto parsed = urls::parse_origin_form(request.target);
    if (parsed) {
        // path() undoes percent-encoding, so routes are matched against the decoded form: "/a%20b"
        // arrives as "/a b". A plus sign becomes a space only in the query.
        request.path = parsed->path();
        urls::encoding_opts options;
        options.space_as_plus = true;
        request.query = decode_params(parsed->params(options));
    } else {
        request.path = request.target;
    }
    return request;
}

std::optional<std::string> Request::header(std::string_view name) const {
    // Header names are compared without case; of repeated headers the first one's value is
    // returned.
    const auto wanted = text::to_lower_ascii(std::string(name));
    for (const auto& [key, value] : headers)
        if (text::to_lower_ascii(key) == wanted) return value;
    return std::nullopt;
}

std::optional<std::string> Request::query_param(std::string_view name) const { return first_value(query, name); }

std::optional<std::string> Request::cookie(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (text::to_lower_ascii(key) != "cookie") continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            const auto end = rest.find(';');
            // When no ";" is left, end is npos and substr takes the whole rest.
            auto pair = trim_blanks(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            const auto equals = pair.find('=');
            if (equals == std::string_view::npos) continue;
            // Splits at the first "=" only, so "t=x=y" gives "x=y" for t. Unlike header names,
            // cookie names are compared with case.
            if (trim_blanks(pair.substr(0, equals)) == name) return std::string(trim_blanks(pair.substr(equals + 1)));
        }
    }
    return std::nullopt;
}

Fields Request::form() const {
    // Checked first because params_view throws on a string that is not a valid query; such a body
    // gives no fields instead. Content-Type is not consulted.
    if (!urls::parse_query(body)) return {};
    urls::encoding_opts options;
    options.space_as_plus = true;
    return decode_params(urls::params_view(body, options));
}

std::optional<std::string> Request::form_field(std::string_view name) const { return first_value(form(), name); }

boost::json::value Request::json() const {
    boost::system::error_code error;
    auto value = boost::json::parse(body, error);
    // An empty body ends up here too. If a route handler lets this exception through, dispatch
    // answers 500 with its text.
    if (error) throw std::invalid_argument("request body is not JSON: " + error.message());
    return value;
}

}  // namespace ostrelle::standins
