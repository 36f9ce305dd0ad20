// Our Sentry client: options, scope, captures and the hand-over to the transport.
#include "shared/telemetry/client.hpp"

#include <cmath>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "shared/telemetry/event.hpp"
#include "shared/telemetry/ids.hpp"
#include "shared/telemetry/internal_log.hpp"
#include "shared/telemetry/request_spans.hpp"
#include "shared/telemetry/span_state.hpp"

namespace ostrelle::shared::sentry {

namespace {

// Keeps one process-wide client in a mutex-guarded slot and turns messages, log records and
// finished transactions into envelopes for its transport. The free functions work on a shared_ptr
// copied from the slot and do nothing when it is empty, so a replaced client lives on until
// running calls let go of it. An event gets its id, scope and trace context, passes the
// before_send hook and is queued; a transaction takes a similar path through its own hook. init
// and close empty the slot before they detach the log observer and request spans.
const std::string& client_name() {
    static const std::string name = fmt::format("{}/{}", SDK_NAME, SDK_VERSION);
    return name;
}

boost::json::object sdk_info() { return {{"name", SDK_NAME}, {"version", SDK_VERSION}}; }

TransportSettings transport_settings(const Options& options, Dsn dsn) {
    TransportSettings settings;
    settings.dsn = std::move(dsn);
    settings.client = client_name();
    settings.queue_capacity = options.queue_capacity;
    settings.timings = options.timings;
    settings.clock = options.clock;
    return settings;
}

class Client {
public:
    Client(asio::any_io_executor executor, Options options, Dsn dsn)
        : options_(std::move(options)),
          public_key_(dsn.public_key),
          transport_(std::move(executor), transport_settings(options_, std::move(dsn))),
          propagation_trace_id_(new_uuid_hex()),
          propagation_span_id_(new_span_id()) {}

    const Options& options() const { return options_; }
    Transport& transport() { return transport_; }

    void set_tag(const std::string& key, const boost::json::value& value) {
        std::lock_guard lock(mutex_);
        tags_[tag_key(key)] = tag_text(value);
    }

    // An empty object clears the user, since add_common_fields leaves "user" out when user_ is
    // empty.
    void set_user(boost::json::object user) {
        std::lock_guard lock(mutex_);
        user_ = std::move(user);
    }

    // Drops from the front, so the newest crumbs stay: with a limit of 100, the 101st pushes out
    // the first. A limit of 0 removes the new crumb as well.
    void add_breadcrumb(boost::json::object crumb) {
        std::lock_guard lock(mutex_);
        breadcrumbs_.push_back(std::move(crumb));
        while (breadcrumbs_.size() > options_.max_breadcrumbs) breadcrumbs_.pop_front();
    }

    // Runs on the caller's thread up to the queue. mutex_ is taken only for short copies and is
    // free again when the hook runs, so a hook may set tags or add breadcrumbs without a deadlock.
    void capture_event(Event event, const Hint& hint) {
        const auto trace = current_trace();
        // Borrowed from trace, which holds the transaction until the function returns.
        const TransactionState* transaction = trace ? trace->transaction.get() : nullptr;
        const std::string event_id = new_uuid_hex();
        event["event_id"] = event_id;
        event["timestamp"] = rfc3339(std::chrono::system_clock::now());
        event["platform"] = "native";
        add_common_fields(event);
        {
            // A separate lock, because add_common_fields has just taken and released the same
            // non-recursive mutex.
            std::lock_guard lock(mutex_);
            boost::json::array crumbs;
            for (const auto& crumb : breadcrumbs_) crumbs.push_back(crumb);
            if (!crumbs.empty()) event["breadcrumbs"] = boost::json::object{{"values", std::move(crumbs)}};
        }
        boost::json::object trace_context;
        // Inside a transaction the event hangs under the current parent span. Outside one it uses
        // the client's fixed propagation ids, so such events of one client share a trace id.
        if (transaction) {
            trace_context = {{"trace_id", transaction->trace_id}, {"span_id", trace->parent_span_id}};
            event["transaction"] = transaction->name;
        } else {
            trace_context = {{"trace_id", propagation_trace_id_}, {"span_id", propagation_span_id_}};
        }
        event["contexts"] = boost::json::object{{"trace", std::move(trace_context)}};

        auto final_event = run_hook(options_.before_send, std::move(event), hint, "before_send");
        if (!final_event) return;
        boost::json::object header{{"event_id", event_id}, {"sdk", sdk_info()}, {"trace", dynamic_sampling_context(transaction)}};
        transport_.enqueue(Envelope::of(std::move(header), "event", *final_event, "error"));
    }

    // The payload brings its own timestamps and contexts; unlike capture_event, this adds neither
    // those nor breadcrumbs.
    void capture_transaction(const TransactionState& transaction, Event payload) {
        const std::string event_id = new_uuid_hex();
        payload["event_id"] = event_id;
        payload["platform"] = "native";
        add_common_fields(payload);
        auto final_payload = run_hook(options_.before_send_transaction, std::move(payload), Hint{},
                                      "before_send_transaction");
        if (!final_payload) return;
        boost::json::object header{
            {"event_id", event_id}, {"sdk", sdk_info()}, {"trace", dynamic_sampling_context(&transaction)}};
        transport_.enqueue(Envelope::of(std::move(header), "transaction", *final_payload, "transaction"));
    }

    // Zero means no observer was added, and detach then has nothing to remove.
    int log_observer = 0;

private:
    // Process-wide tags first, the event's own tags over them; user; release and the rest.
    void add_common_fields(Event& event) {
        std::lock_guard lock(mutex_);
        boost::json::object tags = tags_;
        // own points into the event, so the merge has to finish before the assignment below
        // replaces that value.
        if (const auto* own = event.if_contains("tags"); own && own->is_object())
            for (const auto& [key, value] : own->get_object()) tags[key] = value;
        event["tags"] = std::move(tags);
        if (!user_.empty()) event["user"] = user_;
        event["environment"] = options_.environment;
        if (!options_.release.empty()) event["release"] = options_.release;
        if (!options_.server_name.empty()) event["server_name"] = options_.server_name;
        event["sdk"] = sdk_info();
    }

    // Without a hook the event passes unchanged. An exception from the hook ends here as a warning
    // and a dropped event, so it does not reach the code that made the capture.
    std::optional<Event> run_hook(const EventHook& hook, Event event, const Hint& hint, std::string_view name) {
        if (!hook) return event;
        // Covers the hook and the warning below: observe_log_record skips records while capture is
        // suppressed, so neither can set off another event through the log.
        SuppressCapture suppress;
        try {
            return hook(std::move(event), hint);
        } catch (...) {
            log_internal(log::Level::warning, fmt::format("Sentry {} hook failed, the event is dropped: {}", name,
                                                          log::error_report(std::current_exception())));
            return std::nullopt;
        }
    }

    // The trace's sampling facts, identical on every envelope of one trace.
    boost::json::object dynamic_sampling_context(const TransactionState* transaction) const {
        boost::json::object context{{"trace_id", transaction ? transaction->trace_id : propagation_trace_id_},
                                    {"public_key", public_key_},
                                    {"environment", options_.environment}};
        if (!options_.release.empty()) context["release"] = options_.release;
        if (transaction) {
            context["transaction"] = transaction->name;
            context["sample_rate"] = fmt::format("{}", transaction->sample_rate);
            context["sampled"] = transaction->sampled ? "true" : "false";
            // Cut down, not rounded: 0.9999997 would print as "1.000000", while floor(999999.7) /
            // 1e6 gives "0.999999" and keeps the value below 1.
            context["sample_rand"] = fmt::format("{:.6f}", std::floor(transaction->sample_rand * 1e6) / 1e6);
        }
        return context;
    }

    Options options_;
    std::string public_key_;
    // Must stay declared after options_ and public_key_, since members are initialised in this
    // order: its settings are read from options_, and the Dsn that public_key_ is copied from is
    // moved away here.
    Transport transport_;
    std::string propagation_trace_id_;
    std::string propagation_span_id_;

    // Guards the tags, user and breadcrumbs below. The members above it that captures read without
    // the lock, such as options_ and the propagation ids, are not changed after construction.
    std::mutex mutex_;
    boost::json::object tags_;
    boost::json::object user_;
    std::deque<boost::json::object> breadcrumbs_;
};

std::mutex& client_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Never destroyed: a client still held at process exit must not outlive its loop in
// a static destructor.
std::shared_ptr<Client>& client_slot() {
    static auto* slot = new std::shared_ptr<Client>();
    return *slot;
}

// The copy is made under the lock, and the caller then works without it; that copy keeps the
// client alive even if close empties the slot meanwhile.
std::shared_ptr<Client> current_client() {
    std::lock_guard lock(client_mutex());
    return client_slot();
}

// Reads and empties the slot in one locked step, so of two concurrent callers only one gets the
// client and detaches it.
std::shared_ptr<Client> take_client() {
    std::lock_guard lock(client_mutex());
    return std::exchange(client_slot(), nullptr);
}

void detach(const std::shared_ptr<Client>& client) {
    if (!client) return;
    if (client->log_observer) log::remove_observer(client->log_observer);
    remove_request_spans();
}

boost::json::object log_breadcrumb(const log::Record& record) {
    return {{"timestamp", rfc3339(record.time)},
            {"type", "log"},
            {"category", record.logger.empty() ? std::string("root") : record.logger},
            {"level", sentry_level(record.level)},
            {"message", record.message}};
}

// Called by the log for its records. With the default levels an info record leaves only a
// breadcrumb, while an error record makes an event and then a breadcrumb.
void observe_log_record(const log::Record& record) {
    if (capture_suppressed()) return;
    auto client = current_client();
    if (!client) return;
    // Log lines written while this record is handled would otherwise come back into this observer
    // and could recurse.
    SuppressCapture suppress;
    const auto& options = client->options();
    if (record.level >= options.event_level) capture_log_record(record);
    // After the event: a record's own breadcrumb goes with later events only.
    if (record.level >= options.breadcrumb_level) client->add_breadcrumb(log_breadcrumb(record));
}

}  // namespace

// The running client is taken out before the DSN is looked at, so an empty or malformed DSN also
// turns telemetry off. Its queue is not flushed here.
bool init(asio::any_io_executor executor, Options options) {
    detach(take_client());
    if (options.dsn.empty()) return false;
    std::optional<Dsn> dsn;
    try {
        dsn = Dsn::parse(options.dsn);
    } catch (const DsnError& e) {
        log_internal(log::Level::error, fmt::format("Sentry disabled: invalid SENTRY_DSN: {}", e.what()));
        return false;
    }
    auto client = std::make_shared<Client>(untraced(executor), std::move(options), std::move(*dsn));
    // Registered before the client is in the slot: records arriving in between find no client and
    // are skipped. The id is stored before other threads can reach the client through the slot.
    if (client->options().log_capture) client->log_observer = log::add_observer(observe_log_record);
    // Has to follow the detach above, which removes the request spans.
    install_request_spans();
    std::lock_guard lock(client_mutex());
    client_slot() = std::move(client);
    return true;
}

bool is_initialized() { return current_client() != nullptr; }

// The scope belongs to the client: a tag set before init is dropped, and a client that replaces
// another starts without its tags, user and breadcrumbs.
void set_tag(const std::string& key, const boost::json::value& value) {
    if (auto client = current_client()) client->set_tag(key, value);
}

void set_user(boost::json::object user) {
    if (auto client = current_client()) client->set_user(std::move(user));
}

void add_breadcrumb(std::string message, std::string category, std::string level, boost::json::object data) {
    auto client = current_client();
    if (!client) return;
    boost::json::object crumb{{"timestamp", rfc3339(std::chrono::system_clock::now())},
                              {"type", "default"},
                              {"category", std::move(category)},
                              {"level", std::move(level)},
                              {"message", std::move(message)}};
    if (!data.empty()) crumb["data"] = std::move(data);
    client->add_breadcrumb(std::move(crumb));
}

void capture_message(const std::string& message, std::string_view level) {
    auto client = current_client();
    if (!client) return;
    client->capture_event(Event{{"level", level}, {"logentry", {{"formatted", message}}}}, Hint{});
}

void capture_log_record(const log::Record& record) {
    auto client = current_client();
    if (!client) return;
    Event event{{"level", sentry_level(record.level)},
                {"logger", record.logger},
                {"logentry", {{"formatted", record.message}}}};
    // The exception goes into the event as values and into the hint as the original pointer, so
    // before_send can examine its type.
    if (record.error) event["exception"] = boost::json::object{{"values", exception_values(record.error, "logging")}};
    client->capture_event(std::move(event), Hint{record.error});
}

Span start_transaction(std::string name, std::string op) {
    auto client = current_client();
    if (!client) return Span();
    const auto& options = client->options();
    return Span(new_transaction(std::move(name), std::move(op), options.traces_sample_rate, options.max_spans));
}

// Unsampled transactions stop here, before the hook runs. With a client on, transaction must not
// be null.
void submit_transaction(const std::shared_ptr<TransactionState>& transaction, boost::json::object payload) {
    auto client = current_client();
    if (!client || !transaction->sampled) return;
    client->capture_transaction(*transaction, std::move(payload));
}

// With no client there is nothing to wait for, hence true. The local shared_ptr lives in the
// coroutine frame and keeps the transport alive across the wait.
task<bool> flush(std::chrono::milliseconds timeout) {
    auto client = current_client();
    if (!client) co_return true;
    co_return co_await client->transport().flush(timeout);
}

// Emptying the slot first keeps new captures out while the transport finishes; a call that already
// holds the client can still enqueue.
task<bool> close(std::chrono::milliseconds timeout) {
    auto client = take_client();
    if (!client) co_return true;
    detach(client);
    co_return co_await client->transport().close(timeout);
}

std::optional<TransportStats> transport_stats() {
    if (auto client = current_client()) return client->transport().stats();
    return std::nullopt;
}

}  // namespace ostrelle::shared::sentry
