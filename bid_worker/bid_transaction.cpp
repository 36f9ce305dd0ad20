// The telemetry transaction that wraps one bid.
#include "bid_worker/bid_transaction.hpp"

#include <fmt/format.h>

#include "shared/telemetry/sentry.hpp"

namespace ostrelle::bid_worker {

// Runs one bid's work inside a telemetry transaction named after its project, such as
// place_bid:FL#801, and returns the work's result.
task<bool> bid_transaction(std::int64_t fl_id, const boost::json::value& amount, std::function<task<bool>()> work) {
    std::string name = fmt::format("place_bid:FL#{}", fl_id);
    std::string op = "agent.place_bid";
    shared::NamedValues tags;
    tags.emplace_back("freelancer_project_id", fl_id);
    tags.emplace_back("bid_amount", amount);
    // Capturing by reference works because this coroutine's frame keeps work alive until the
    // awaited transaction ends.
    co_return co_await shared::sentry_transaction(std::move(name), std::move(op), std::move(tags),
                                                  [&](shared::sentry::Span&) { return work(); });
}

}  // namespace ostrelle::bid_worker
