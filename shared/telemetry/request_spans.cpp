// HTTP requests sent inside a transaction become http.client spans.
#include "shared/telemetry/request_spans.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "shared/telemetry/http_status.hpp"
#include "shared/telemetry/span.hpp"

namespace ostrelle::shared::sentry {

namespace {

// Records requests of the HTTP client as spans. install_request_spans registers begin_request_span
// as the observer; it starts a span, stores method and URL, and returns a callback that owns a
// copy of the span. Calling it with the answer's status, or with none, sets the span status and
// finishes the span.
std::string safe_url(const std::string& text) {
    const auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed) return text.substr(0, text.find_first_of("?#"));
    // The parse result is only a view into text, so an owning url is made before parts are
    // removed.
    boost::urls::url url(*parsed);
    url.remove_userinfo();
    url.remove_query();
    url.remove_fragment();
    return std::string(url.buffer());
}

std::function<void(std::optional<unsigned>)> begin_request_span(const http::Request& request) {
    try {
        Span span = start_span("http.client", request_span_description(request));
        // The observer has to return something callable, so an inactive span gives a callback that
        // does nothing.
        if (!span.active()) return [](std::optional<unsigned>) {};
        span.set_data("http.request.method", boost::json::string(request.method));
        span.set_data("url", boost::json::string(safe_url(request.url)));
        // The span is captured by value because the local one is gone when the answer arrives;
        // mutable lets the callback change its copy.
        return [span](std::optional<unsigned> status) mutable {
            if (status) {
                span.set_data("http.response.status_code", *status);
                span.set_status(std::string(span_status_for_http(*status)));
            } else {
                span.set_status("internal_error");
            }
            span.finish();
        };
    } catch (...) {
        // Telemetry never fails a request of the host.
        return [](std::optional<unsigned>) {};
    }
}

}  // namespace

std::string request_span_description(const http::Request& request) {
    return fmt::format("{} {}", request.method, safe_url(request.url));
}

void install_request_spans() { http::set_request_observer(begin_request_span); }

void remove_request_spans() { http::set_request_observer({}); }

}  // namespace ostrelle::shared::sentry
