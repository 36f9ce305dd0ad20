#pragma once
// HTTP client on Beast: http and https (system certificate store, host name
// verification, SNI), one connection per request, a time-out that bounds connecting
// and every network wait, no following of redirects.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "runtime/async.hpp"

namespace ostrelle::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;
    // Appended to the URL's query in order; a key may repeat.
    Fields query;
    Fields headers;
    // When set, sent as the body with Content-Type application/json.
    std::optional<boost::json::value> json;
    // Raw body, used when json is not set.
    std::string body;
    std::string content_type;
    // Bounds connecting and each wait for the network, not the whole call.
    std::chrono::milliseconds timeout{10000};
    // A longer answer fails with HttpError instead of filling the memory.
    std::uint64_t max_body_bytes = 64 * 1024 * 1024;
};

struct Response {
    unsigned status = 0;
    Fields headers;
    std::string body;

    // The first header of that name, case ignored.
    std::optional<std::string> header(std::string_view name) const;
    bool ok() const { return status >= 200 && status < 300; }
    // Throws HttpError when the status is outside 2xx.
    void raise_for_status(const Request& request) const;
    // The body as JSON; throws BodyError when it is not JSON (an empty body included).
    boost::json::value json() const;
};

// Transport failure, time-out or a status outside 2xx.
class HttpError : public std::runtime_error {
public:
    explicit HttpError(const std::string& what, std::optional<unsigned> status = std::nullopt)
        : std::runtime_error(what), status_(status) {}
    std::optional<unsigned> status() const { return status_; }

private:
    std::optional<unsigned> status_;
};

// A 2xx answer whose body is not JSON.
class BodyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Sees every request of every client; telemetry turns them into spans. begin gets the
// request and gives back what to call when it ends (the status, or none on failure,
// time-out or cancellation). One observer per process; an empty one removes it.
using RequestObserver =
    std::function<std::function<void(std::optional<unsigned> status)>(const Request& request)>;
void set_request_observer(RequestObserver observer);

// Sends one request on a connection of its own and gives the answer, whatever its
// status; throws HttpError on transport failures and time-outs. A cancellation of the
// calling task aborts the request and surfaces as operation_aborted.
task<Response> send(Request request);

}  // namespace ostrelle::http
