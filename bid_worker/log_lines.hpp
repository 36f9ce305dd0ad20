#pragma once
// The worker's log lines about each record, as the poll cycle writes them and as
// `bid_worker_tool report` reads them back from a log: one text for both, so that the
// two cannot drift apart. Each "{}" stands for one value, named beside the line.
#include <string_view>

namespace ostrelle::bid_worker::log_lines {

inline constexpr std::string_view BID_START = "Placing bid on FL#{}: {} \u2014 ${} / 1d";  // project, title, amount
inline constexpr std::string_view BID_PLACED = "FL#{} \u2014 bid placed and marked (sponsored)";  // project
inline constexpr std::string_view BID_FAILED = "FL#{} \u2014 failed: {}";  // project, error
inline constexpr std::string_view MESSAGE_START = "Sending message on FL#{}: {}";  // project, title
inline constexpr std::string_view MESSAGE_SENT = "FL#{} \u2014 message sent";  // project
inline constexpr std::string_view MESSAGE_SENT_TO = "FL#{} \u2014 message sent, owner_id={}";  // project, owner
inline constexpr std::string_view MESSAGE_FAILED = "FL#{} \u2014 message failed: {}";  // project, error
// The three handlers of a cycle's failures.
inline constexpr std::string_view API_ERROR = "API error: {}";  // error
inline constexpr std::string_view UNEXPECTED_ERROR = "Unexpected error: {}";  // error
inline constexpr std::string_view MESSAGE_ERROR = "Message sending error: {}";  // error

}  // namespace ostrelle::bid_worker::log_lines
