#pragma once
// A Sentry server on loopback for tests and the demo. Takes envelopes at
// /api/<project>/envelope/, checks the X-Sentry-Auth header (version 7 and the key),
// reads each envelope strictly and records its items for the test to inspect.
//
//   SentrySink sink;                    // project "42", key "public"
//   sink.start();
//   init with sink.dsn()                // "http://public@127.0.0.1:PORT/42"
//   auto event = sink.wait_for_item(0, std::chrono::seconds(5));
//   sink.answer_with(Response::text("", 429).with_header("Retry-After", "60"));
//
// Answers: 200 {"id": event_id} for an accepted envelope; 403 for a missing or wrong
// key; 404 for another project or path; 400 with X-Sentry-Error for an envelope that
// breaks the format or comes with another Content-Type than application/x-sentry-envelope
// (also kept in protocol_errors()). answer_with() replaces the answer
// to every later envelope (429 with rate-limit headers, 500, Response::hang()); items
// of envelopes answered that way are not recorded, as a real server drops them.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "standins/common/http_server.hpp"
#include "standins/sentry_sink/envelope_parser.hpp"

namespace ostrelle::standins {

struct SentryItem {
    std::string type;  // "event", "transaction", ...
    boost::json::object envelope_header;
    boost::json::object item_header;
    boost::json::value payload;
    std::string raw_payload;
    // The X-Sentry-Auth and User-Agent headers of the request that carried it.
    std::string auth;
    std::string user_agent;
};

class SentrySink {
public:
    explicit SentrySink(std::string project_id = "42", std::string public_key = "public");
    ~SentrySink();

    void start(unsigned short port = 0);
    void stop();
    unsigned short port() const { return server_.port(); }
    std::string dsn() const;

    // The answer to every later envelope; answer_normally() goes back to 200.
    void answer_with(Response response);
    void answer_normally();

    std::vector<SentryItem> items() const;
    // Item number index (0 for the first) once it has arrived, waiting at most timeout.
    std::optional<SentryItem> wait_for_item(std::size_t index, std::chrono::milliseconds timeout) const;
    // The first item (earlier ones included) that satisfies match, waiting at most timeout.
    std::optional<SentryItem> wait_for_item(const std::function<bool(const SentryItem&)>& match,
                                            std::chrono::milliseconds timeout) const;
    // Envelope posts received, answered whichever way.
    std::size_t envelope_posts() const;
    std::vector<std::string> protocol_errors() const;

private:
    Response receive(const Request& request);

    std::string project_id_;
    std::string public_key_;
    HttpServer server_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<Response> override_;
    std::vector<SentryItem> items_;
    std::vector<std::string> protocol_errors_;
    std::size_t posts_ = 0;
};

}  // namespace ostrelle::standins
