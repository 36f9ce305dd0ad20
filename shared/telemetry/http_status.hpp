#pragma once
// The span status of an HTTP answer, as Sentry's clients map them.
#include <string_view>

namespace ostrelle::shared::sentry {

std::string_view span_status_for_http(unsigned status);

}  // namespace ostrelle::shared::sentry
