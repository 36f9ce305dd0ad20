#pragma once
// Stands in for the Ostrelle project server on loopback: the two work queues, the two
// reports, the heartbeat and the improve call, under one base URL. Tests and the demo
// set the queues, read what arrived (headers and bodies) and make any endpoint
// misbehave on purpose.
//
//   ProjectServerStandin server;
//   server.start();
//   server.set_pending_bids(json::array{...});
//   server.set_fault(Endpoint::pending_bids, Response::text("boom", 500));
//   worker env: OSTRELLE_API=server.api_base(), PROJECTS_API_URL=server.base_url()
//
// A successful report removes the record with that id from its queue, as the real
// server stops listing work that is done.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "standins/common/http_server.hpp"

namespace ostrelle::standins {

enum class Endpoint { heartbeat, pending_bids, pending_messages, bid_placed, message_sent, improve };

// Ready-made misbehaviours, for set_fault.
namespace faults {
Response status(unsigned code);
// 2xx answers whose body is not JSON.
Response empty(unsigned code = 204);
Response not_json();
// A JSON array of `bytes` bytes or more.
Response huge_array(std::size_t bytes);
Response slow(std::chrono::milliseconds delay, const boost::json::value& body);
Response redirect_to(std::string location);
}  // namespace faults

class ProjectServerStandin {
public:
    ProjectServerStandin();
    ~ProjectServerStandin();

    void start(unsigned short port = 0);
    void stop();

    // "http://127.0.0.1:PORT" (the heartbeat's base) and that plus "/api/v1".
    std::string base_url() const;
    std::string api_base() const;

    // The bodies the queues answer with: any JSON, so broken answers can be served.
    void set_pending_bids(boost::json::value answer);
    void set_pending_messages(boost::json::value answer);
    boost::json::value pending_bids() const;
    boost::json::value pending_messages() const;
    void set_improved_bid(boost::json::value answer);

    // Every request to the endpoint gets this answer until the fault is cleared.
    void set_fault(Endpoint endpoint, Response answer);
    // Only the next request to the endpoint gets this answer.
    void set_fault_once(Endpoint endpoint, Response answer);
    void clear_fault(Endpoint endpoint);

    // Every request, in arrival order, with headers and bodies.
    std::vector<Request> requests() const;
    // The requests that reached one endpoint.
    std::vector<Request> requests_to(Endpoint endpoint) const;
    // Waits for the count-th request to the endpoint (1 for the first); nullopt when
    // it has not come within the time-out.
    std::optional<Request> wait_for(Endpoint endpoint, std::size_t count, std::chrono::milliseconds timeout) const;

    // Which endpoint a request addressed; nullopt for anything else.
    static std::optional<Endpoint> endpoint_of(const Request& request);

    HttpServer& http() { return server_; }

private:
    struct Fault {
        Response answer;
        bool once = false;
    };

    std::optional<Response> take_fault(Endpoint endpoint);
    Response answer_report(const Request& request, Endpoint endpoint);

    HttpServer server_;
    mutable std::mutex mutex_;
    boost::json::value pending_bids_;
    boost::json::value pending_messages_;
    boost::json::value improved_bid_;
    std::map<Endpoint, Fault> faults_;
};

// A short text of what the server received: counts per endpoint and each report.
std::string summary(const ProjectServerStandin& server);

}  // namespace ostrelle::standins
