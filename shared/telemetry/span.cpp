// Transactions and spans: start, finish, status, data, sending.
#include "shared/telemetry/span.hpp"

#include "shared/telemetry/event.hpp"
#include "shared/telemetry/ids.hpp"
#include "shared/telemetry/span_state.hpp"

namespace ostrelle::shared::sentry {

// Keeps the record of one trace while it runs and turns it into JSON when it ends. new_transaction
// sets the clock anchors and the sampling decision, and each span created later shares that
// TransactionState through a pointer. A finishing child span appends its payload to
// finished_spans; the finishing root gathers that list into one payload and passes it to
// submit_transaction. The transaction's single mutex guards the list, the finished flags and the
// tags, data and status of its spans. The anchors must be set before now_seconds is called, as
// each time stamp is derived from them.
double TransactionState::now_seconds() const {
    const auto elapsed = std::chrono::steady_clock::now() - mono_anchor;
    return unix_seconds(wall_anchor + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed));
}

// Returns the root span, which owns the TransactionState; handles and trace contexts made from it
// keep that state alive. No lock is taken, because nothing else can reach either object yet.
std::shared_ptr<SpanState> new_transaction(std::string name, std::string op, double sample_rate,
                                           std::size_t max_spans) {
    auto transaction = std::make_shared<TransactionState>();
    transaction->trace_id = new_uuid_hex();
    transaction->name = std::move(name);
    transaction->wall_anchor = std::chrono::system_clock::now();
    transaction->mono_anchor = std::chrono::steady_clock::now();
    transaction->max_spans = max_spans;
    transaction->sample_rate = sample_rate;
    transaction->sample_rand = random_unit();
    // The comparison is strict: with a rate of 0.25 a draw of 0.1 is sampled and a draw of 0.25 is
    // not. Rate and draw are stored beside the result, so all three stay consistent for the whole
    // trace.
    transaction->sampled = transaction->sample_rand < sample_rate;

    auto root = std::make_shared<SpanState>();
    root->transaction = transaction;
    root->is_transaction = true;
    root->span_id = new_span_id();
    root->op = std::move(op);
    root->start = transaction->now_seconds();
    return root;
}

namespace {

// The parent is linked by its id only, so a child may outlive its parent span. It holds the
// transaction itself by shared pointer. The anchors read for the start time are written only in
// new_transaction, so no lock is needed here.
Span child_span(const std::shared_ptr<TransactionState>& transaction, const std::string& parent_span_id,
                std::string op, std::string description) {
    auto child = std::make_shared<SpanState>();
    child->transaction = transaction;
    child->span_id = new_span_id();
    child->parent_span_id = parent_span_id;
    child->op = std::move(op);
    child->description = std::move(description);
    child->start = transaction->now_seconds();
    return Span(std::move(child));
}

// Copies the span's fields, so later changes to the span do not reach the payload. Called with the
// transaction's mutex held, since status, data and tags may be changed from other handles.
boost::json::object span_payload(const SpanState& span, const std::string& trace_id, double end) {
    boost::json::object payload{{"trace_id", trace_id},
                                {"span_id", span.span_id},
                                {"parent_span_id", span.parent_span_id},
                                {"op", span.op},
                                {"description", span.description},
                                {"start_timestamp", span.start},
                                {"timestamp", end}};
    // Unset fields are left out rather than sent as empty values.
    if (!span.status.empty()) payload["status"] = span.status;
    if (!span.data.empty()) payload["data"] = span.data;
    if (!span.tags.empty()) payload["tags"] = span.tags;
    return payload;
}

}  // namespace

// The root is not listed among the spans: its id, op, status and data go into the trace context,
// and its tags to the top level. The caller must hold the mutex while finished_spans is copied.
boost::json::object transaction_payload(const SpanState& root, double end) {
    const auto& transaction = *root.transaction;
    boost::json::object trace{{"trace_id", transaction.trace_id}, {"span_id", root.span_id}, {"op", root.op}};
    if (!root.status.empty()) trace["status"] = root.status;
    if (!root.data.empty()) trace["data"] = root.data;
    boost::json::array spans;
    for (const auto& span : transaction.finished_spans) spans.push_back(span);
    return boost::json::object{{"type", "transaction"},
                               {"transaction", transaction.name},
                               {"transaction_info", {{"source", "custom"}}},
                               {"start_timestamp", root.start},
                               {"timestamp", end},
                               {"contexts", {{"trace", std::move(trace)}}},
                               {"spans", std::move(spans)},
                               {"tags", root.tags}};
}

// Key and value both pass through tag_key and tag_text before they are stored, while set_data
// keeps the JSON value as it is. Setting the same resulting key again replaces the earlier value.
void Span::set_tag(const std::string& key, const boost::json::value& value) {
    if (!state_) return;
    std::lock_guard lock(state_->transaction->mutex);
    state_->tags[tag_key(key)] = tag_text(value);
}

void Span::set_data(const std::string& key, boost::json::value value) {
    if (!state_) return;
    std::lock_guard lock(state_->transaction->mutex);
    state_->data[key] = std::move(value);
}

void Span::set_status(const std::string& status) {
    if (!state_) return;
    std::lock_guard lock(state_->transaction->mutex);
    state_->status = status;
}

void Span::finish() {
    if (!state_) return;
    auto& transaction = *state_->transaction;
    boost::json::object payload;
    {
        std::lock_guard lock(transaction.mutex);
        // Copies of a Span share one state, so the check and the set sit under one lock: of two
        // threads finishing the same span, one records it and the other returns.
        if (state_->finished) return;
        state_->finished = true;
        const double end = transaction.now_seconds();
        // The cap counts finished children, so with max_spans at 1000 the first 1000 to finish are
        // kept, whatever order they started in.
        if (!state_->is_transaction) {
            // A span that ends after its transaction was sent, or past the cap, is dropped.
            if (!transaction.finished && transaction.finished_spans.size() < transaction.max_spans)
                transaction.finished_spans.push_back(span_payload(*state_, transaction.trace_id, end));
            return;
        }
        // From here on children that are still open can no longer add themselves, so the payload
        // built next holds just those that finished before the root.
        transaction.finished = true;
        payload = transaction_payload(*state_, end);
    }
    // Called after the lock is released: the payload is already a full copy, and the mutex is not
    // recursive, so holding it would block any code that locks it again on this thread.
    submit_transaction(state_->transaction, std::move(payload));
}

std::shared_ptr<const TraceContext> Span::trace_context() const {
    if (!state_) return nullptr;
    return std::make_shared<const TraceContext>(TraceContext{state_->transaction, state_->span_id});
}

// The new span hangs under the current trace's parent but does not become current itself. To nest
// further spans under it, its trace_context() has to be made current.
Span start_span(std::string op, std::string description) {
    const auto& trace = current_trace();
    if (!trace || !trace->transaction) return Span();
    return child_span(trace->transaction, trace->parent_span_id, std::move(op), std::move(description));
}

}  // namespace ostrelle::shared::sentry
