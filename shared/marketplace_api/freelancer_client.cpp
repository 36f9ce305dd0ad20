// FreelancerClient: the operations of the marketplace REST API and the paced request behind them.
#include "shared/marketplace_api/freelancer_client.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "runtime/json_encode.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"
#include "shared/telemetry/span.hpp"
#include "shared/telemetry/trace.hpp"

namespace ostrelle::shared {

namespace json = boost::json;

namespace {

log::Logger& logger() { return log::get_logger("shared.freelancer_api"); }

// What the budget becomes after a 429, whatever the answer's header said.
constexpr int BUDGET_AFTER_RATE_LIMIT = 50;
constexpr double THROTTLE_WINDOW_SECONDS = 60.0;

// A whole number, blanks around it and a sign allowed; nullopt for anything else.
std::optional<int> whole_number(std::string text) {
    boost::algorithm::trim(text);
    if (text.starts_with('+')) text.erase(0, 1);
    int value = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
    return value;
}

// The API's own error message as text: "Unknown error" when the body names none.
std::string error_message_of(const json::object& body) {
    const auto* message = body.if_contains("message");
    if (!message || message->is_null()) return "Unknown error";
    if (const auto* text = message->if_string()) return std::string(*text);
    return json::serialize(*message);
}

}  // namespace

std::string marketplace_origin() {
    const char* configured = std::getenv("FREELANCER_BASE");
    std::string origin = configured ? configured : std::string(DEFAULT_FREELANCER_BASE);
    while (origin.ends_with('/')) origin.pop_back();
    return origin;
}

FreelancerClient::FreelancerClient(FreelancerTimings timings)
    : FreelancerClient(marketplace_origin(),
                       FreelancerAccount{get_settings().freelancer_api_token, get_settings().freelancer_user_id},
                       timings) {}

FreelancerClient::FreelancerClient(std::string origin, FreelancerAccount account, FreelancerTimings timings)
    : token(std::move(account.token)),
      user_id(std::move(account.user_id)),
      base_url_(std::move(origin) + "/api"),
      timings_(timings) {}

void FreelancerClient::close() { client.close(); }

task<void> FreelancerClient::_pace() {
    const auto now = steady_clock::now();
    steady_clock::duration throttle{};
    if (_remaining <= RATE_LIMIT_BUFFER) {
        const double wait = std::max(1.0, THROTTLE_WINDOW_SECONDS / std::max(_remaining, 1));
        logger().info("Rate limit throttle: {} remaining, waiting {:.1f}s", _remaining, wait);
        throttle = std::chrono::duration_cast<steady_clock::duration>(timings_.throttle_second * wait);
    }
    // Each request reserves its own sending slot after the last request sent and the
    // slots still reserved, so requests started together still go out one spacing (or
    // one throttle wait) apart. For a request alone this is the throttle's pause
    // followed by the rest of the spacing.
    auto previous = _last_request_time;
    if (!_reserved_slots.empty()) previous = std::max(previous, *_reserved_slots.rbegin());
    const auto slot = std::max(now + throttle, previous + std::max<steady_clock::duration>(throttle, timings_.request_spacing));
    // The slot is given back however the pause ends: sent, or cancelled before sending.
    struct Reservation {
        std::multiset<steady_clock::time_point>& slots;
        std::multiset<steady_clock::time_point>::iterator slot;
        ~Reservation() { slots.erase(slot); }
    } reservation{_reserved_slots, _reserved_slots.insert(slot)};
    if (slot > now) {
        asio::steady_timer timer(co_await asio::this_coro::executor, slot);
        co_await timer.async_wait(asio::use_awaitable);
    }
    // The moment of sending, after every pause, however late the timer came.
    _last_request_time = steady_clock::now();
}

void FreelancerClient::_read_budget(const http::Response& response) {
    const auto header = response.header("ratelimit-remaining");
    if (!header) return;
    if (const auto budget = whole_number(*header)) _remaining = *budget;
}

std::string FreelancerClient::_redacted(std::string text) const {
    if (!token.empty()) boost::algorithm::replace_all(text, token, "[token]");
    return text;
}

// The request runs under the span, so the HTTP client's own span of it hangs there.
task<http::Response> FreelancerClient::_send_in_span(sentry::Span& span, http::Request request) {
    if (!span.active()) co_return co_await client.send(std::move(request));
    const auto caller = co_await asio::this_coro::executor;
    const sentry::TraceExecutor traced(sentry::untraced(caller), span.trace_context());
    std::optional<http::Response> response;
    std::exception_ptr failure;
    try {
        response.emplace(co_await asio::co_spawn(traced, client.send(std::move(request)), asio::use_awaitable));
    } catch (...) {
        failure = std::current_exception();
    }
    sentry::set_current_trace(sentry::trace_of(caller));
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*response);
}

task<json::value> FreelancerClient::_request(std::string method, std::string path, RequestOptions options) {
    co_await _pace();

    auto span = sentry::start_span("http.client", fmt::format("freelancer {} {}", method, path));
    // The span ends with the request, whichever way it ends.
    struct Finish {
        sentry::Span& span;
        ~Finish() { span.finish(); }
    } finish{span};
    span.set_data("http.method", json::string(method));
    span.set_data("http.url", json::string(base_url_ + path));
    span.set_data("freelancer.rate_remaining", _remaining);

    http::Request request;
    request.method = method;
    request.url = base_url_ + path;
    request.query = std::move(options.query);
    request.headers = {{"Freelancer-OAuth-V1", token}, {"Content-Type", "application/json"}};
    if (options.json) request.body = ostrelle::json::encode_ascii(*options.json);
    request.timeout = timings_.request_timeout;

    std::optional<http::Response> answer;
    std::exception_ptr failure;
    try {
        answer.emplace(co_await _send_in_span(span, std::move(request)));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (!is_cancellation(failure)) span.set_status("internal_error");
        std::rethrow_exception(failure);
    }
    const auto& response = *answer;

    _read_budget(response);
    span.set_data("http.status_code", response.status);
    span.set_data("freelancer.rate_remaining_after", _remaining);

    if (response.status == 429) {
        span.set_status("resource_exhausted");
        logger().warning("429 rate limited on {} {}, backing off 60s", method, path);
        co_await sleep_for(timings_.rate_limited_pause);
        _remaining = BUDGET_AFTER_RATE_LIMIT;
        throw FreelancerAPIError(429, "Rate limited");
    }
    if (response.status >= 400) {
        span.set_status("internal_error");
        throw FreelancerAPIError(static_cast<int>(response.status), _redacted(response.body));
    }

    json::value body;
    try {
        body = response.json();
    } catch (const http::BodyError& error) {
        failure = std::make_exception_ptr(http::BodyError(_redacted(error.what())));
    }
    if (!failure && !body.is_object()) {
        failure = std::make_exception_ptr(http::BodyError(fmt::format(
            "HTTP {} answer is not a JSON object: {}", response.status, text::cut(_redacted(response.body), 80))));
    }
    if (failure) {
        span.set_status("internal_error");
        std::rethrow_exception(failure);
    }
    const auto& object = body.get_object();
    if (const auto* status = object.if_contains("status"); status && status->is_string() && *status == "error") {
        span.set_status("internal_error");
        throw FreelancerAPIError(400, _redacted(error_message_of(object)));
    }
    span.set_status("ok");
    if (const auto* result = object.if_contains("result")) co_return *result;
    co_return body;
}

}  // namespace ostrelle::shared
