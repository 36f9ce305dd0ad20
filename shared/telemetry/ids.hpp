#pragma once
// Identifiers and time stamps in the forms the Sentry server reads.
#include <chrono>
#include <string>

namespace ostrelle::shared::sentry {

// 32 lower-case hex digits (event and trace ids).
std::string new_uuid_hex();
// 16 lower-case hex digits (span ids).
std::string new_span_id();
// A random number in [0, 1).
double random_unit();

// "2025-01-02T03:04:05.678901Z"
std::string rfc3339(std::chrono::system_clock::time_point time);
// Seconds since the epoch with the fraction.
double unix_seconds(std::chrono::system_clock::time_point time);

}  // namespace ostrelle::shared::sentry
