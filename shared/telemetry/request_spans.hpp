#pragma once
// Every request of our HTTP client that a task sends inside a transaction becomes an
// "http.client" span of that transaction. Requests of tasks outside any transaction,
// the client's own envelope posts among them, become nothing.
#include <string>

#include "runtime/http_client.hpp"

namespace ostrelle::shared::sentry {

void install_request_spans();
void remove_request_spans();

// "METHOD URL" with the URL's user info, query and fragment left out, since those may
// carry credentials.
std::string request_span_description(const http::Request& request);

}  // namespace ostrelle::shared::sentry
