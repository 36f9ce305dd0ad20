// Field-by-field reading of the queue records and the improve call's answer.
#include "bid_worker/queue_records.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "runtime/text.hpp"

namespace ostrelle::bid_worker {

namespace {

// A value as it appears in an error text, cut so a huge answer cannot flood the log.
std::string preview(const json::value& value) {
    constexpr std::size_t limit = 100;
    // The value is serialized whole and cut afterwards. The dots are added only when the cut
    // removed something, so a short value such as 42 appears unchanged.
    const std::string whole = json::serialize(value);
    const std::string shown = text::cut(whole, limit);
    return shown.size() < whole.size() ? shown + "..." : shown;
}

// The result refers into the record passed in, so it is valid only while that record lives. The
// same holds for what required() returns.
const json::object& as_record(const json::value& record, std::string_view kind) {
    const auto* object = record.if_object();
    if (!object) throw RecordError(fmt::format("{} record is not a JSON object: {}", kind, preview(record)));
    return *object;
}

// Tests presence, not type: a field holding null passes here and fails in the caller's type test.
// For a bid, a missing title reports that the record has no "title" field, while a null title
// reports "must be text, got null".
const json::value& required(const json::value& record, std::string_view kind, std::string_view field) {
    const auto& object = as_record(record, kind);
    const auto* value = object.if_contains(field);
    if (!value) throw RecordError(fmt::format("{} record has no \"{}\" field", kind, field));
    return *value;
}

// Never returns, which lets the readers below end with this call and no return statement after it.
[[noreturn]] void wrong_type(std::string_view kind, std::string_view field, std::string_view expected,
                             const json::value& value) {
    throw RecordError(
        fmt::format("{} record field \"{}\" must be {}, got {}", kind, field, expected, preview(value)));
}

// No conversion is tried: 42 is accepted, but 42.0, which the parser stores as a double, and the
// text "42" both throw RecordError.
std::int64_t integer_field(const json::value& record, std::string_view kind, std::string_view field) {
    const auto& value = required(record, kind, field);
    if (const auto* i = value.if_int64()) return *i;
    wrong_type(kind, field, "a whole number", value);
}

std::string text_field(const json::value& record, std::string_view kind, std::string_view field) {
    const auto& value = required(record, kind, field);
    if (const auto* s = value.if_string()) return std::string(*s);
    wrong_type(kind, field, "text", value);
}

// A field that may be missing or null; either gives the empty text.
std::string optional_text_field(const json::value& record, std::string_view kind, std::string_view field) {
    // Missing and null are forgiven, but a record that is not an object still throws in as_record,
    // and a number or list in the field still throws below.
    const auto* value = as_record(record, kind).if_contains(field);
    if (!value || value->is_null()) return {};
    if (const auto* s = value->if_string()) return std::string(*s);
    wrong_type(kind, field, "text", *value);
}

std::string id_field(const json::value& record, std::string_view kind) {
    const auto& value = required(record, kind, "id");
    if (const auto* s = value.if_string()) return std::string(*s);
    if (const auto* i = value.if_int64()) return std::to_string(*i);
    // The parser stores a whole number as unsigned only when it is too large for the signed type,
    // so this branch serves ids above 9223372036854775807. An id of 42 has already become "42" one
    // line earlier, and 4.2 is rejected.
    if (const auto* u = value.if_uint64()) return std::to_string(*u);
    wrong_type(kind, "id", "text or a whole number", value);
}

// Only the outer array is checked. Each element is copied into its own Record whatever its type,
// so one that is not an object throws later, when a field is read, and does not spoil the rest of
// the queue. An empty array gives an empty vector.
template <class Record>
std::vector<Record> records_from(const json::value& answer, std::string_view queue) {
    const auto* array = answer.if_array();
    if (!array) throw RecordError(fmt::format("{} answer is not a JSON array: {}", queue, preview(answer)));
    return std::vector<Record>(array->begin(), array->end());
}

constexpr std::string_view BID = "bid";
constexpr std::string_view MESSAGE = "message";

}  // namespace

std::int64_t PendingBid::freelancer_project_id() const { return integer_field(record_, BID, "freelancer_project_id"); }
std::string PendingBid::title() const { return text_field(record_, BID, "title"); }
json::value PendingBid::bid_amount() const {
    const auto& value = required(record_, BID, "bid_amount");
    // Any JSON number passes, zero and negative ones included; only the type is tested here, not
    // the range.
    if (!value.is_number()) wrong_type(BID, "bid_amount", "a number", value);
    return value;
}
std::string PendingBid::description() const { return optional_text_field(record_, BID, "description"); }
std::string PendingBid::id() const { return id_field(record_, BID); }

std::int64_t PendingMessage::freelancer_project_id() const {
    return integer_field(record_, MESSAGE, "freelancer_project_id");
}
std::string PendingMessage::title() const { return text_field(record_, MESSAGE, "title"); }
std::string PendingMessage::message() const { return optional_text_field(record_, MESSAGE, "message"); }
std::string PendingMessage::id() const { return id_field(record_, MESSAGE); }

std::vector<PendingBid> pending_bids_from(const json::value& answer) {
    return records_from<PendingBid>(answer, "bid queue");
}

std::vector<PendingMessage> pending_messages_from(const json::value& answer) {
    return records_from<PendingMessage>(answer, "message queue");
}

// Both fields may be missing or null, so the answer {} gives two empty texts and no error. Callers
// have to expect an empty description.
ImprovedBid improved_bid_from(const json::value& answer) {
    constexpr std::string_view kind = "improved bid";
    return ImprovedBid{
        .summary = optional_text_field(answer, kind, "summary"),
        .description = optional_text_field(answer, kind, "description"),
    };
}

// Whole and fractional numbers both go through double: 150 gives "150.00" and 80.5 gives "80.50".
// A value that is not a number makes to_number throw, so pass one that bid_amount() has already
// checked.
std::string amount_with_two_decimals(const json::value& amount) { return fmt::format("{:.2f}", amount.to_number<double>()); }

}  // namespace ostrelle::bid_worker
