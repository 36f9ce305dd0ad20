#pragma once
// Transactions and spans. A Span handle is either a transaction (the root of a trace,
// sent when it finishes) or a span inside one; a handle made while telemetry is off,
// or outside any transaction, is inactive and every call on it does nothing.
#include <memory>
#include <string>

#include <boost/json/value.hpp>

#include "shared/telemetry/trace.hpp"

namespace ostrelle::shared::sentry {

struct SpanState;

class Span {
public:
    Span() = default;
    explicit Span(std::shared_ptr<SpanState> state) : state_(std::move(state)) {}

    bool active() const { return state_ != nullptr; }

    // A tag of a transaction; on a span, a tag of that span.
    void set_tag(const std::string& key, const boost::json::value& value);
    void set_data(const std::string& key, boost::json::value value);
    // "ok", "internal_error", "resource_exhausted", ...
    void set_status(const std::string& status);

    // Ends the span or transaction; a transaction is sent then. Later calls do nothing.
    void finish();

    // The trace that work inside this span runs under: new spans hang under this one.
    std::shared_ptr<const TraceContext> trace_context() const;

private:
    std::shared_ptr<SpanState> state_;
};

// A transaction of the process-wide client; inactive while telemetry is off or when
// the client's sampling leaves it out.
Span start_transaction(std::string name, std::string op);

// A span under the current trace of the calling task (see current_trace()); inactive
// when the task runs outside any transaction.
Span start_span(std::string op, std::string description);

}  // namespace ostrelle::shared::sentry
