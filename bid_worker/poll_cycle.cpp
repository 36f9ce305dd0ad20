// The poll cycle: both queues drained record by record, reports, pauses and the poll wait.
#include "bid_worker/poll_cycle.hpp"

#include <boost/json/object.hpp>

#include "bid_worker/bid_transaction.hpp"
#include "bid_worker/browser_gone.hpp"
#include "bid_worker/log_lines.hpp"
#include "bid_worker/login_gate.hpp"
#include "runtime/failure.hpp"
#include "runtime/http_client.hpp"
#include "runtime/text.hpp"

namespace ostrelle::bid_worker {

namespace {

// Fetches the pending bids and then the pending messages from the project server, carries them out
// in the browser and reports each success back. run repeats run_once until the stop flag clears or
// a re-login times out. Each phase catches its own failures, so that one bad record or request
// costs the rest of that phase, not the worker; a cancellation and the end of Firefox pass
// through. The count of failed bids outlives a cycle and decides when the login is checked again.
constexpr std::size_t LOG_TITLE_LENGTH = 50;
constexpr std::size_t STATUS_TITLE_LENGTH = 80;

// The worker's own cancellation and the end of Firefox end the cycle: no handler may
// take them.
bool must_pass_handlers(const std::exception_ptr& error) { return is_cancellation(error) || is_browser_gone(error); }

}  // namespace

// Keeps references only, so everything passed in must outlive the cycle.
PollCycle::PollCycle(const WorkerConfig& config, const WorkerTimings& timings, const StopFlag& stop_flag,
                     ProjectServerClient& server, BrowserOperations& browser, shared::AgentWSClient& channel,
                     StateFile& state)
    : config_(config),
      timings_(timings),
      stop_flag_(stop_flag),
      server_(server),
      state_(state),
      browser_(browser),
      channel_(channel),
      logger_(log::get_logger("bidder")) {}

task<PollEnd> PollCycle::run() {
    while (stop_flag_.running) {
        const PollEnd end = co_await run_once();
        // An ordinary finished cycle also gives PollEnd::stopped, so only the time-out is acted on
        // here; stopping is left to the loop's own test of the flag.
        if (end == PollEnd::relogin_timeout) co_return end;
    }
    co_return PollEnd::stopped;
}

task<PollEnd> PollCycle::run_once() {
    stop_if_browser_gone(browser_);
    const BidsEnd bids = co_await bids_phase();
    if (bids == BidsEnd::relogin_timeout) co_return PollEnd::relogin_timeout;
    // A failure handled in the bids phase skips the messages of this cycle, but the wait below
    // still runs, so a failing server is not asked again at once.
    if (bids == BidsEnd::done) co_await messages_phase();
    co_await poll_wait();
    co_return PollEnd::stopped;
}

task<PollCycle::BidsEnd> PollCycle::bids_phase() {
    std::exception_ptr failure;
    try {
        const auto bids = pending_bids_from(co_await server_.get_pending_bids());
        if (!bids.empty()) logger_.info("Found {} pending bid(s)", bids.size());
        for (const auto& bid : bids) {
            // Leaves the loop but still ends as done. The messages phase then fetches its queue
            // and tests the flag itself before the first record.
            if (!stop_flag_.running) break;
            stop_if_browser_gone(browser_);
            const auto fl_id = bid.freelancer_project_id();
            const auto title = bid.title();
            const auto amount = bid.bid_amount();
            logger_.info(log_lines::BID_START, fl_id, text::cut(title, LOG_TITLE_LENGTH),
                         amount_with_two_decimals(amount));
            json::object detail;
            detail["fl_id"] = fl_id;
            detail["title"] = text::cut(title, STATUS_TITLE_LENGTH);
            detail["amount"] = amount;
            co_await channel_.send_status("busy", "place_bid", std::move(detail));
            // True after a failed bid too, so the loop goes on with the next record; false only
            // when the re-login timed out.
            const bool go_on = co_await place_one_bid(bid, fl_id, amount);
            if (!go_on) co_return BidsEnd::relogin_timeout;
            co_await channel_.send_status("idle");
            co_await sleep_for(timings_.record_pause);
        }
        co_return BidsEnd::done;
    } catch (...) {
        failure = std::current_exception();
    }
    // Comes before the logging handlers, so that a cancellation is never logged as a failure and
    // swallowed.
    if (must_pass_handlers(failure)) std::rethrow_exception(failure);
    // A failure that Firefox's end caused (a screenshot that escaped, say) is that end.
    stop_if_browser_gone(browser_);
    if (failure_is<http::HttpError>(failure)) {
        logger_.error(log_lines::API_ERROR, log::error_message(failure));
    } else {
        // Unlike an HTTP failure, which is logged as text alone, an unexpected one is handed to
        // the logger together with its exception.
        logger_.error(fmt::format(log_lines::UNEXPECTED_ERROR, log::error_message(failure)), failure);
    }
    co_return BidsEnd::handler_took_over;
}

// The lambda captures by reference; the bid and the amount live in bids_phase's frame, which stays
// suspended until this task ends.
task<bool> PollCycle::place_one_bid(const PendingBid& bid, std::int64_t fl_id, const json::value& amount) {
    co_return co_await bid_transaction(fl_id, amount, [&]() -> task<bool> {
        const auto result = co_await browser_.place_bid(fl_id, amount.to_number<double>(), bid.description());
        // Tested before the result is read, so that a bid lost to Firefox's end raises BrowserGone
        // instead of counting as a failed bid.
        stop_if_browser_gone(browser_);
        if (result.success) {
            co_await server_.mark_bid_placed(bid.id(), true);
            logger_.info(log_lines::BID_PLACED, fl_id);
            consecutive_failures = 0;
            co_return true;
        }
        logger_.error(log_lines::BID_FAILED, fl_id, result.error);
        ++consecutive_failures;
        bool go_on = true;
        // The fourth failure in a row passes and the fifth checks the login. Should the check
        // itself throw, the count stays at 5, and because of >= the next failed bid, the sixth,
        // checks again.
        if (consecutive_failures >= RELOGIN_CHECK_AFTER) go_on = co_await recheck_login();
        co_return go_on;
    });
}

// Either way of returning true clears the count, so five more failures are needed before the next
// check.
task<bool> PollCycle::recheck_login() {
    logger_.warning("Too many failures, checking login...");
    const bool session_valid = co_await browser_.check_login();
    stop_if_browser_gone(browser_);
    if (session_valid) {
        consecutive_failures = 0;
        co_return true;
    }
    std::string announcement = "Session expired. Opening login page...";
    // Set before the gate, which can wait long for a person, and put back to polling only after a
    // login; a time-out leaves it at waiting.
    state_.set(worker_state::waiting_for_login);
    const bool logged_in = co_await run_login_gate(browser_, config_.FREELANCER_BASE, timings_, std::move(announcement));
    if (logged_in) {
        logger_.info("Re-login detected!");
        state_.set(worker_state::polling);
        consecutive_failures = 0;
        co_return true;
    }
    logger_.error("Re-login timeout. Stopping.");
    co_return false;
}

// A failed message is only logged: it does not add to consecutive_failures and starts no login
// check.
task<void> PollCycle::messages_phase() {
    std::exception_ptr failure;
    try {
        const auto messages = pending_messages_from(co_await server_.get_pending_messages());
        if (!messages.empty()) logger_.info("Found {} pending message(s) to send", messages.size());
        for (const auto& message : messages) {
            if (!stop_flag_.running) break;
            stop_if_browser_gone(browser_);
            const auto fl_id = message.freelancer_project_id();
            logger_.info(log_lines::MESSAGE_START, fl_id, text::cut(message.title(), LOG_TITLE_LENGTH));
            const auto result = co_await browser_.send_project_message(fl_id, message.message());
            stop_if_browser_gone(browser_);
            if (result.success) {
                co_await server_.mark_message_sent(message.id(), result.owner_id);
                // The server gets the owner id as it was read, empty or not; only the log line
                // depends on there being one.
                if (result.owner_id && *result.owner_id != 0) {
                    logger_.info(log_lines::MESSAGE_SENT_TO, fl_id, *result.owner_id);
                } else {
                    logger_.info(log_lines::MESSAGE_SENT, fl_id);
                }
            } else {
                logger_.error(log_lines::MESSAGE_FAILED, fl_id, result.error);
            }
            co_await sleep_for(timings_.record_pause);
        }
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (must_pass_handlers(failure)) std::rethrow_exception(failure);
    stop_if_browser_gone(browser_);
    // One handler serves HTTP and other failures alike here. The messages left over are not tried
    // again in this cycle.
    logger_.error(log_lines::MESSAGE_ERROR, log::error_message(failure));
}

// Waits in POLL_INTERVAL short ticks instead of one long sleep, so a cleared stop flag or an ended
// Firefox is noticed after at most one tick. An interval of 30 gives 30 ticks; zero or less gives
// no wait.
task<void> PollCycle::poll_wait() {
    for (long long second = 0; second < config_.POLL_INTERVAL; ++second) {
        if (!stop_flag_.running) break;
        stop_if_browser_gone(browser_);
        co_await sleep_for(timings_.poll_tick);
    }
}

}  // namespace ostrelle::bid_worker
