// Queue record reading tests.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "bid_worker/project_server_client.hpp"
#include "bid_worker/queue_records.hpp"

namespace ostrelle::bid_worker {
namespace {

// Checks how parsed JSON becomes queue records, improved bids, amounts and path segments, without
// a server or a loop. A record accepts its JSON unchecked, and each accessor tests its own field
// when called, throwing RecordError if it does not fit. The functions that take a whole answer
// check its outer shape at once instead. That split lets one broken record sit in a queue without
// costing the others.
PendingBid bid(std::string_view json_text) { return PendingBid(json::parse(json_text)); }

TEST(PendingBid, ReadsEachFieldAsReceived) {
    const auto record = bid(R"({"id": "a1", "freelancer_project_id": 101, "title": "Scrape",
                               "bid_amount": 150, "description": "Hello", "other": [1]})");
    EXPECT_EQ(record.freelancer_project_id(), 101);
    EXPECT_EQ(record.title(), "Scrape");
    // The amount stays a JSON number, so a whole amount is written back as 150 and not as a
    // floating-point value.
    EXPECT_EQ(json::serialize(record.bid_amount()), "150");
    EXPECT_EQ(record.description(), "Hello");
    EXPECT_EQ(record.id(), "a1");
    const auto fraction = bid(R"({"bid_amount": 80.5})").bid_amount();
    EXPECT_TRUE(fraction.is_double());
    // 80.5 has an exact binary form, so comparing doubles for equality holds here.
    EXPECT_EQ(fraction.as_double(), 80.5);
    EXPECT_TRUE(record.bid_amount().is_int64());
}

TEST(PendingBid, OptionalTextAndNumericIds) {
    // A missing description and a null one both read as empty text; a value of another type is an
    // error, as the next test shows.
    EXPECT_EQ(bid(R"({})").description(), "");
    EXPECT_EQ(bid(R"({"description": null})").description(), "");
    // The number is too large for 32 bits and must come out with all its digits.
    EXPECT_EQ(bid(R"({"id": 12345678901})").id(), "12345678901");
    EXPECT_EQ(PendingMessage(json::parse(R"({"message": null})")).message(), "");
    EXPECT_EQ(PendingMessage(json::parse(R"({})")).message(), "");
}

TEST(PendingBid, BrokenFieldsFailOnlyWhenRead) {
    // Each field here has a wrong type or is null, yet building the record does not throw; the
    // errors come only from the accessors.
    const auto record = bid(R"({"freelancer_project_id": "101", "title": null, "bid_amount": "150",
                               "description": 7, "id": true})");
    struct Case {
        std::string what;
        std::function<void()> read;
        std::string expected;
    };
    // The last case is refused although its value is whole: JSON text with a decimal point parses
    // as a double, and the project id has to be an integer.
    const Case cases[] = {
        {"id as text", [&] { record.freelancer_project_id(); }, "\"freelancer_project_id\" must be a whole number"},
        {"null title", [&] { record.title(); }, "\"title\" must be text"},
        {"amount as text", [&] { record.bid_amount(); }, "\"bid_amount\" must be a number"},
        {"numeric description", [&] { record.description(); }, "\"description\" must be text"},
        {"boolean id", [&] { record.id(); }, "\"id\" must be text or a whole number"},
        {"missing id", [] { bid("{}").id(); }, "has no \"id\" field"},
        {"not an object", [] { bid("[1]").freelancer_project_id(); }, "not a JSON object"},
        {"fractional project id", [] { bid(R"({"freelancer_project_id": 101.0})").freelancer_project_id(); },
         "must be a whole number"},
    };
    for (const auto& c : cases) {
        try {
            c.read();
            ADD_FAILURE() << c.what << ": no error";
        } catch (const RecordError& e) {
            // Only a part of the message is compared, so the wording around it may change.
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

TEST(QueueAnswer, MustBeAnArray) {
    EXPECT_EQ(pending_bids_from(json::parse("[]")).size(), 0u);
    // The elements are not looked at here: the 1 counts as a record and would fail only when one
    // of its fields is read.
    EXPECT_EQ(pending_messages_from(json::parse(R"([{}, 1])")).size(), 2u);
    EXPECT_THROW(pending_bids_from(json::parse(R"({"bids": []})")), RecordError);
    EXPECT_THROW(pending_messages_from(json::parse("null")), RecordError);
}

TEST(QueueAnswer, ErrorTextOfAHugeAnswerStaysShort) {
    // The answer has over 100,000 characters and the error text must stay below 300, so it cannot
    // quote the answer whole.
    const std::string huge = "{\"x\": \"" + std::string(100000, 'y') + "\"}";
    try {
        pending_bids_from(json::parse(huge));
        FAIL();
    } catch (const RecordError& e) {
        EXPECT_LT(std::string(e.what()).size(), 300u);
    }
}

TEST(Amount, TwoDecimals) {
    // 0.125 lies exactly halfway between 0.12 and 0.13 and is exact in binary; the result is the
    // one with the even last digit. 1e3 shows that the exponent form is written out in full.
    const std::pair<std::string, std::string> cases[] = {
        {"150", "150.00"}, {"80.5", "80.50"}, {"0.125", "0.12"}, {"1e3", "1000.00"}, {"-2", "-2.00"},
    };
    for (const auto& [amount, text] : cases) EXPECT_EQ(amount_with_two_decimals(json::parse(amount)), text) << amount;
}

TEST(ImprovedBidAnswer, MissingFieldsAreEmptyAndOtherFieldsIgnored) {
    const auto improved = improved_bid_from(json::parse(R"({"description": "Better", "score": 3})"));
    EXPECT_EQ(improved.summary, "");
    EXPECT_EQ(improved.description, "Better");
    // Missing fields are tolerated, but the answer itself must be an object.
    EXPECT_THROW(improved_bid_from(json::parse("[]")), RecordError);
}

TEST(ProjectPathSegment, KeepsPlainIdsAndEncodesTheRest) {
    // Encoding works on bytes: the accented letter is two bytes in UTF-8 and gives %C3%A9. An id
    // of two dots is encoded as well, since bare dots would read as a step to the parent path.
    const std::pair<std::string, std::string> cases[] = {
        {"a1", "a1"},
        {"3f2c-77aa-B9", "3f2c-77aa-B9"},
        {"a/b", "a%2Fb"},
        {"x?y=1#z", "x%3Fy%3D1%23z"},
        {"with blank", "with%20blank"},
        {"..", "%2E%2E"},
        {"caf\xc3\xa9", "caf%C3%A9"},
    };
    for (const auto& [id, segment] : cases) EXPECT_EQ(project_path_segment(id), segment) << id;
}

}  // namespace
}  // namespace ostrelle::bid_worker
