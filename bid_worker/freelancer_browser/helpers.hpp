#pragma once
// Small pieces shared by the page operations of FreelancerBrowser.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/async.hpp"
#include "runtime/log.hpp"

namespace ostrelle::bid_worker {

// The page operations' one logger, "bidder.browser".
log::Logger& browser_logger();

// Inside a catch handler: lets a cancellation of the task go on unwinding, since the
// page operations' catch-everything rule is about failures, not about being stopped.
void rethrow_if_cancelled();

// Runs an operation's steps and gives back their failure, or null when they worked;
// a cancellation is not a failure and goes on to the caller.
task<std::exception_ptr> failure_of(task<void> steps);

// True when haystack, lower-cased (ASCII), contains needle (given in lower case).
bool lower_contains(std::string_view haystack, std::string_view needle);

// Removes Unicode white space at both ends of a UTF-8 text.
std::string trim_white_space(std::string_view text);

// The decimal digits of the whole-number part of amount, truncated toward zero
// (149.99 gives "149", 0.5 gives "0"); throws std::invalid_argument when amount is
// not finite.
std::string whole_number_text(double amount);

// A positive decimal id, as a page script writes an owner id or an operator a project
// id; nullopt for 0, empty text, anything but digits or a value that does not fit.
std::optional<std::int64_t> parse_positive_id(std::string_view digits);

}  // namespace ostrelle::bid_worker
