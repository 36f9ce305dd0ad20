#pragma once
// What a transaction and its spans record until the transaction is sent; shared by the
// span handles and the client.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

namespace ostrelle::shared::sentry {

struct TransactionState {
    std::mutex mutex;
    std::string trace_id;
    std::string name;
    // One wall-clock and one monotonic reading at the start: every time stamp of the
    // trace is the wall anchor plus monotonic time elapsed, so no span runs backwards.
    std::chrono::system_clock::time_point wall_anchor;
    std::chrono::steady_clock::time_point mono_anchor;
    std::vector<boost::json::object> finished_spans;
    std::size_t max_spans = 1000;
    bool finished = false;
    // The sampling decision, frozen for the whole trace.
    bool sampled = true;
    double sample_rate = 1.0;
    double sample_rand = 0.0;

    double now_seconds() const;
};

struct SpanState {
    std::shared_ptr<TransactionState> transaction;
    bool is_transaction = false;
    std::string span_id;
    std::string parent_span_id;
    std::string op;
    std::string description;
    std::string status;
    boost::json::object tags;
    boost::json::object data;
    double start = 0;
    bool finished = false;
};

// A new transaction with its root span, started now.
std::shared_ptr<SpanState> new_transaction(std::string name, std::string op, double sample_rate,
                                           std::size_t max_spans);

// The payload of a finished transaction (without the client's common fields).
boost::json::object transaction_payload(const SpanState& root, double end);

// Hands a finished transaction to the process-wide client, which sends it (client.cpp).
void submit_transaction(const std::shared_ptr<TransactionState>& transaction, boost::json::object payload);

}  // namespace ostrelle::shared::sentry
