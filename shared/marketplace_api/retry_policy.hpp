#pragma once
// The marketplace API client's retry policy: an operation runs up to three times while
// it fails with a server error (status 500 or more), waiting 2 s and 2 s between
// attempts; after the third such failure the caller gets RetriesExhaustedError. Every
// other failure, a nested policy's RetriesExhaustedError included, passes at once.
#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include "runtime/async.hpp"
#include "shared/marketplace_api/freelancer_api_error.hpp"
#include "shared/marketplace_api/timings.hpp"

namespace ostrelle::shared {

inline constexpr int RETRY_ATTEMPTS = 3;

// True exactly for a FreelancerAPIError with status 500 or more.
bool _is_retryable(const std::exception_ptr& failure);

// The wait after failed attempt number attempt (counted from 1).
std::chrono::milliseconds retry_wait(int attempt, const FreelancerTimings& timings);

// Runs operation (a callable giving task<T>) under the policy.
template <class Operation>
auto run_with_retries(Operation operation, FreelancerTimings timings) -> decltype(operation()) {
    for (int attempt = 1;; ++attempt) {
        std::optional<FreelancerAPIError> server_error;
        try {
            co_return co_await operation();
        } catch (const FreelancerAPIError& error) {
            if (!_is_retryable(std::current_exception())) throw;
            server_error = error;
        }
        if (attempt == RETRY_ATTEMPTS) throw RetriesExhaustedError(attempt, std::move(*server_error));
        co_await sleep_for(retry_wait(attempt, timings));
    }
}

}  // namespace ostrelle::shared
