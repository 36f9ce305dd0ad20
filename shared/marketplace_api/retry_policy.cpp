// The marketplace API client's retry policy for server errors.
#include "shared/marketplace_api/retry_policy.hpp"

#include "runtime/failure.hpp"

namespace ostrelle::shared {

// Decides which failures run_with_retries repeats and how long it pauses between attempts.
bool _is_retryable(const std::exception_ptr& failure) {
    const auto* error = failure_as<FreelancerAPIError>(failure);
    return error && error->status_code() >= 500;
}

std::chrono::milliseconds retry_wait(int attempt, const FreelancerTimings& timings) {
    // With the defaults, attempt 1 gives 1 s, raised to 2 s, and attempt 3 gives 4 s. The cap of
    // 20 bounds the shift; attempt must be at least 1.
    const auto exponential = timings.retry_wait_unit * (1LL << std::min(attempt - 1, 20));
    return std::clamp<std::chrono::milliseconds>(exponential, timings.retry_wait_min, timings.retry_wait_max);
}

}  // namespace ostrelle::shared
