// One account of the fleet: its queue, its state directory, its worker.
#include "bench/worker/fleet_account.hpp"

#include <csignal>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

namespace ostrelle::bench {

namespace json = boost::json;
using namespace std::chrono_literals;
using standins::Endpoint;

namespace {

// The time from the last fetch of the queue before the report (the fetch that carried
// the work: the worker fetches a queue once per cycle and works through it) to the report.
std::optional<std::chrono::milliseconds> fetch_to_report(const standins::ProjectServerStandin& server, Endpoint queue,
                                                         Endpoint report) {
    const auto reports = server.requests_to(report);
    if (reports.empty()) return std::nullopt;
    // Timing uses the first report listed, so a duplicate report does not stretch the figure.
    const auto reported = reports.front().received;
    std::optional<std::chrono::system_clock::time_point> fetched;
    // There is no early exit: each fetch up to the report replaces the one before, which leaves
    // the last of them as long as requests are listed in order of arrival. With fetches at 0, 5
    // and 10 s and a report at 7 s, 5 s is kept and the result is 2000 ms.
    for (const auto& fetch : server.requests_to(queue))
        if (fetch.received <= reported) fetched = fetch.received;
    if (!fetched) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(reported - *fetched);
}

}  // namespace

// The project server starts here because start() needs its addresses for the worker's environment.
// The index is padded to three digits, so 7 gives "account007".
FleetAccount::FleetAccount(int index, std::string site_url)
    : index_(index), user_(fmt::format("account{:03}", index)), site_url_(std::move(site_url)) {
    server_.start();
}

// Runs the login program to its end, with a limit of 180 s, on a profile inside the directory that
// start() later hands to the worker as its state directory. It therefore has to come before
// start().
std::string FleetAccount::log_in() const {
    const auto profile = worker_.directory() / "browser_data";
    const auto login = worker_.run(MARKETPLACE_LOGIN_EXE, {profile.string(), site_url_, user_}, {}, 180s);
    if (login.status == 0) return {};
    return fmt::format("logging {} in ended with status {}: {}", user_, login.status, login.errors);
}

void FleetAccount::start(const std::map<std::string, std::string>& environment) {
    // Works on a copy, and the account's own values are assigned last, so they win over entries of
    // the same name from the caller and each worker stays on its own queue and directory.
    auto variables = environment;
    variables["OSTRELLE_API"] = server_.api_base();
    variables["PROJECTS_API_URL"] = server_.base_url();
    variables["FREELANCER_BASE"] = site_url_;
    variables["OSTRELLE_STATE_DIR"] = worker_.directory().string();
    // The one program for every account, as an installed machine runs it, so that its
    // code pages are shared among the workers as they are there.
    worker_.start_program(variables, BID_WORKER_EXE, {});
}

bool FleetAccount::started() const { return worker_.output().find("Worker started.") != std::string::npos; }

std::string FleetAccount::ended() {
    // A zero timeout makes this a poll: no status means the worker still runs.
    const auto status = worker_.wait_for_exit(0ms);
    if (!status) return {};
    // Keeps at most the last 2000 characters. Taking the minimum first stops the unsigned
    // subtraction from wrapping: 5000 characters start at 3000, 300 start at 0.
    return fmt::format("the worker of {} ended with status {}; its last output:\n{}{}", user_, *status,
                       worker_.output().substr(worker_.output().size() - std::min<std::size_t>(worker_.output().size(), 2000)),
                       worker_.errors());
}

// These ids must match the numbers in queue_work(). Account 7 bids on 10007 and writes to 20007,
// and the two ranges stay apart for indexes below 10000.
std::string FleetAccount::bid_project() const { return std::to_string(10000 + index_); }
std::string FleetAccount::message_project() const { return std::to_string(20000 + index_); }

void FleetAccount::queue_work() {
    server_.set_pending_bids(json::array{json::object{{"id", fmt::format("bid-{}", index_)},
                                                      {"freelancer_project_id", 10000 + index_},
                                                      {"title", "Fleet bid"},
                                                      {"bid_amount", 120},
                                                      {"description", fmt::format("Bid of {}", user_)}}});
    server_.set_pending_messages(json::array{json::object{{"id", fmt::format("msg-{}", index_)},
                                                          {"freelancer_project_id", 20000 + index_},
                                                          {"title", "Fleet message"},
                                                          {"message", fmt::format("Message of {}", user_)}}});
}

// Counts every report, duplicates included, so a caller can tell one arrival from several;
// work_reported() only asks for at least one of each kind.
std::size_t FleetAccount::bid_reports() const { return server_.requests_to(Endpoint::bid_placed).size(); }
std::size_t FleetAccount::message_reports() const { return server_.requests_to(Endpoint::message_sent).size(); }
bool FleetAccount::work_reported() const { return bid_reports() > 0 && message_reports() > 0; }

std::optional<std::chrono::milliseconds> FleetAccount::bid_time() const {
    return fetch_to_report(server_, Endpoint::pending_bids, Endpoint::bid_placed);
}

std::optional<std::chrono::milliseconds> FleetAccount::message_time() const {
    return fetch_to_report(server_, Endpoint::pending_messages, Endpoint::message_sent);
}

// Only sends the signal; wait_for_exit() is what waits for the end.
void FleetAccount::request_stop() const { worker_.send_signal(SIGTERM); }

std::optional<int> FleetAccount::wait_for_exit(std::chrono::milliseconds timeout) {
    return worker_.wait_for_exit(timeout);
}

}  // namespace ostrelle::bench
