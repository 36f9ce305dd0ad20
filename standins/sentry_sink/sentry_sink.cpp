// The Sentry sink stand-in: envelopes taken, checked, recorded, answered as scripted.
#include "standins/sentry_sink/sentry_sink.hpp"

#include <fmt/format.h>

namespace ostrelle::standins {

namespace {

// Serves envelope posts on loopback and keeps what they held for a test to read. A post goes
// through receive(): path and key are checked first, then content type, envelope format and event
// ids, and the items of an envelope that passes are appended to items_. A check that throws
// EnvelopeError turns into a 400 answer and an entry in protocol_errors_. mutex_ guards the
// recorded state and the scripted answer, and changed_ wakes the waiting calls when items arrive.
constexpr std::string_view ENVELOPE_CONTENT_TYPE = "application/x-sentry-envelope";

// "Sentry sentry_version=7, sentry_client=x/1, sentry_key=k" -> the value of name.
std::optional<std::string> auth_field(const std::string& header, std::string_view name) {
    constexpr std::string_view scheme = "Sentry ";
    if (!header.starts_with(scheme)) return std::nullopt;
    std::string_view rest(header);
    rest.remove_prefix(scheme.size());
    while (!rest.empty()) {
        // Without a comma find() gives npos and substr() takes the whole rest. Looking for
        // sentry_key in "Sentry sentry_version=7, sentry_key=k", the first pass drops
        // "sentry_version=7,", the second strips the space and returns "k".
        const auto comma = rest.find(',');
        std::string_view field = rest.substr(0, comma);
        while (field.starts_with(' ')) field.remove_prefix(1);
        if (const auto equals = field.find('='); equals != std::string_view::npos && field.substr(0, equals) == name)
            return std::string(field.substr(equals + 1));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return std::nullopt;
}

void check_event_ids(const ParsedEnvelope& envelope) {
    const auto* header_id = envelope.header.if_contains("event_id");
    for (const auto& item : envelope.items) {
        const auto type = item.header.at("type");
        if (type != "event" && type != "transaction") continue;
        if (!item.payload.is_object()) throw EnvelopeError("an event item's payload is not a JSON object");
        const auto* payload_id = item.payload.as_object().if_contains("event_id");
        // Both ids have to be present as well as equal, so an event in an envelope without
        // event_id is refused; the pointers are tested before they are followed.
        if (!header_id || !payload_id || *header_id != *payload_id)
            throw EnvelopeError("the envelope's event_id differs from its item's");
    }
}

// Envelopes travel as application/x-sentry-envelope; parameters after ";" are allowed.
void check_content_type(const Request& request) {
    const std::string value = request.header("Content-Type").value_or("");
    std::string_view media_type(value);
    media_type = media_type.substr(0, media_type.find(';'));
    while (media_type.ends_with(' ')) media_type.remove_suffix(1);
    if (media_type != ENVELOPE_CONTENT_TYPE)
        throw EnvelopeError(fmt::format("the envelope's Content-Type is \"{}\", not {}", value, ENVELOPE_CONTENT_TYPE));
}

}  // namespace

SentrySink::SentrySink(std::string project_id, std::string public_key)
    : project_id_(std::move(project_id)), public_key_(std::move(public_key)) {
    server_.route_prefix("POST", "/api/", [this](const Request& request) { return receive(request); });
}

// Members are destroyed in reverse order of declaration, so mutex_, changed_ and the records would
// go before server_. Stopping the server first keeps receive() from using them after that.
SentrySink::~SentrySink() { stop(); }

void SentrySink::start(unsigned short port) { server_.start(port); }

void SentrySink::stop() { server_.stop(); }

std::string SentrySink::dsn() const {
    return fmt::format("http://{}@127.0.0.1:{}/{}", public_key_, server_.port(), project_id_);
}

void SentrySink::answer_with(Response response) {
    std::lock_guard lock(mutex_);
    override_ = std::move(response);
}

void SentrySink::answer_normally() {
    std::lock_guard lock(mutex_);
    override_.reset();
}

Response SentrySink::receive(const Request& request) {
    if (request.path != fmt::format("/api/{}/envelope/", project_id_))
        return Response::text(fmt::format("no project at {}", request.path), 404);
    const std::string auth = request.header("X-Sentry-Auth").value_or("");
    // A missing header or field gives nullopt, which compares unequal to any string, so it ends in
    // the same 403 as a wrong value.
    if (auth_field(auth, "sentry_version") != "7" || auth_field(auth, "sentry_key") != public_key_)
        return Response::text("missing or wrong X-Sentry-Auth", 403);

    std::lock_guard lock(mutex_);
    ++posts_;
    changed_.notify_all();
    // The scripted answer is copied and stays in force for later posts. It comes after the count
    // but before parsing, so a malformed envelope leaves no protocol error while it is set.
    if (override_) return *override_;
    ParsedEnvelope envelope;
    try {
        check_content_type(request);
        envelope = parse_envelope(request.body);
        check_event_ids(envelope);
    } catch (const EnvelopeError& e) {
        protocol_errors_.push_back(e.what());
        return Response::text(e.what(), 400).with_header("X-Sentry-Error", e.what());
    }
    for (auto& item : envelope.items) {
        // Braced initialisers are evaluated left to right, so the type is copied out before
        // item.header is moved from. The envelope header is copied because the other items and the
        // answer below still need it.
        items_.push_back(SentryItem{std::string(item.header.at("type").as_string()), envelope.header,
                                    std::move(item.header), std::move(item.payload), std::move(item.raw_payload),
                                    auth, request.header("User-Agent").value_or("")});
    }
    changed_.notify_all();
    const auto* id = envelope.header.if_contains("event_id");
    return Response::json(boost::json::object{{"id", id ? *id : boost::json::value(nullptr)}});
}

std::vector<SentryItem> SentrySink::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

std::optional<SentryItem> SentrySink::wait_for_item(std::size_t index, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return items_.size() > index; })) return std::nullopt;
    return items_[index];
}

std::optional<SentryItem> SentrySink::wait_for_item(const std::function<bool(const SentryItem&)>& match,
                                                    std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    std::optional<SentryItem> found;
    // match runs with mutex_ held, so it must not call back into the sink's locking methods. The
    // result of the wait is not needed: found stays empty on a time-out.
    changed_.wait_for(lock, timeout, [&] {
        for (const auto& item : items_) {
            if (match(item)) {
                found = item;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::size_t SentrySink::envelope_posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
}

std::vector<std::string> SentrySink::protocol_errors() const {
    std::lock_guard lock(mutex_);
    return protocol_errors_;
}

}  // namespace ostrelle::standins
