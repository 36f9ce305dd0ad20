#pragma once
// The records of the project server's two work queues and of its improve call, read
// field by field when the poll cycle needs each field, so a broken field fails only
// the step that uses it.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace ostrelle::bid_worker {

namespace json = boost::json;

// A queue answer or record that lacks a required field or holds one of the wrong type.
class RecordError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One queued bid.
class PendingBid {
public:
    explicit PendingBid(json::value record) : record_(std::move(record)) {}

    std::int64_t freelancer_project_id() const;
    std::string title() const;
    // A JSON number exactly as received: 150 stays 150, 80.5 stays 80.5.
    json::value bid_amount() const;
    // The bid text; missing or null gives the empty text.
    std::string description() const;
    // The project server's id in its text form; a number gives its decimal digits.
    std::string id() const;

private:
    json::value record_;
};

// One project whose first message to the owner is due.
class PendingMessage {
public:
    explicit PendingMessage(json::value record) : record_(std::move(record)) {}

    std::int64_t freelancer_project_id() const;
    std::string title() const;
    // The text to send; missing or null gives the empty text.
    std::string message() const;
    std::string id() const;

private:
    json::value record_;
};

struct ImprovedBid {
    std::string summary;
    std::string description;
};

// The elements of a queue answer; throws RecordError when the answer is not an array.
std::vector<PendingBid> pending_bids_from(const json::value& answer);
std::vector<PendingMessage> pending_messages_from(const json::value& answer);

// Throws RecordError when the answer is not an object or a field is not text.
ImprovedBid improved_bid_from(const json::value& answer);

// The amount with exactly two decimals, as the log line writes it.
std::string amount_with_two_decimals(const json::value& amount);

}  // namespace ostrelle::bid_worker
