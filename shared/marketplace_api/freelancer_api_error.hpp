#pragma once
// The failures of the marketplace API client: an error the API answered with, and the
// retry policy giving up after its last attempt.
#include <stdexcept>
#include <string>

namespace ostrelle::shared {

// Its text is "Freelancer API error {status_code}: {message}".
class FreelancerAPIError : public std::runtime_error {
public:
    FreelancerAPIError(int status_code, std::string message);

    // The answer's HTTP status; 400 for an error the API reports in a 2xx body.
    int status_code() const { return status_code_; }
    // The answer's body, the API's own error message, or "Rate limited".
    const std::string& message() const { return message_; }

private:
    int status_code_;
    std::string message_;
};

// Every attempt of an operation failed with a server error; carries the last one.
class RetriesExhaustedError : public std::runtime_error {
public:
    RetriesExhaustedError(int attempts, FreelancerAPIError last_error);

    int attempts() const { return attempts_; }
    const FreelancerAPIError& last_error() const { return last_error_; }

private:
    int attempts_;
    FreelancerAPIError last_error_;
};

}  // namespace ostrelle::shared
