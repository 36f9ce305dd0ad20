// The marketplace API client's errors and their texts.
#include "shared/marketplace_api/freelancer_api_error.hpp"

#include <fmt/format.h>

namespace ostrelle::shared {

// Builds the texts of both errors and keeps their parts for the getters; the base class is
// initialised first, so the text is formatted before the argument is moved into its member.
FreelancerAPIError::FreelancerAPIError(int status_code, std::string message)
    : std::runtime_error(fmt::format("Freelancer API error {}: {}", status_code, message)),
      status_code_(status_code),
      message_(std::move(message)) {}

RetriesExhaustedError::RetriesExhaustedError(int attempts, FreelancerAPIError last_error)
    : std::runtime_error(fmt::format("Gave up after {} attempts: {}", attempts, last_error.what())),
      attempts_(attempts),
      last_error_(std::move(last_error)) {}

}  // namespace ostrelle::shared
