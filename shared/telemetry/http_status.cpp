// The span status of an HTTP answer.
#include "shared/telemetry/http_status.hpp"

namespace ostrelle::shared::sentry {

// Maps an HTTP status code to a span status name: 100 to 399 is "ok", some error codes have a name
// of their own, the other 4xx and 5xx codes share one per range, and the rest, such as 0 or 600,
// is "unknown_error".
std::string_view span_status_for_http(unsigned status) {
    if (status >= 100 && status < 400) return "ok";
    switch (status) {
        case 401: return "unauthenticated";
        case 403: return "permission_denied";
        case 404: return "not_found";
        case 409: return "already_exists";
        case 413: return "failed_precondition";
        case 429: return "resource_exhausted";
        case 499: return "cancelled";
        case 501: return "unimplemented";
        case 503: return "unavailable";
        case 504: return "deadline_exceeded";
        default: break;
    }
    // Only codes without a case above get here, so the switch must come first: 422 ends here, 502
    // on the next line.
    if (status >= 400 && status < 500) return "invalid_argument";
    if (status >= 500 && status < 600) return "internal_error";
    return "unknown_error";
}

}  // namespace ostrelle::shared::sentry
