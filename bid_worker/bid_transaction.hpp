#pragma once
// The telemetry transaction around one bid: "place_bid:FL#{fl_id}", operation
// "agent.place_bid", tagged with the marketplace project id and the amount as received.
// It ends "ok" when the work returns and "internal_error" when a failure passes
// through, which then goes on to the caller.
#include <cstdint>
#include <functional>

#include <boost/json/value.hpp>

#include "runtime/async.hpp"

namespace ostrelle::bid_worker {

task<bool> bid_transaction(std::int64_t fl_id, const boost::json::value& amount, std::function<task<bool>()> work);

}  // namespace ostrelle::bid_worker
