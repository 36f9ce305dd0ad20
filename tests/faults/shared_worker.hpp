#pragma once
// One worker and its Firefox for the cases of a table that allow it. Starting them takes
// most of a short fault case, so the first case of the program starts them and every
// later one takes them over where the last one left them; after the program's last test
// the worker gets SIGTERM and its orderly end is checked, with whatever each case left
// behind in it. A case whose fault must be in place from the start, or that stops or
// kills the worker, keeps a worker of its own (FaultTest).
//
// Each case resets the stand-ins (faults cleared, queues empty, request logs emptied)
// and reads only what follows its start: the console lines from first_line on, the
// records past the counts it took when it began.
#include <memory>
#include <string>

#include <boost/json/array.hpp>
#include <gtest/gtest.h>

#include "tests/faults/fault_fixture.hpp"

namespace ostrelle::faults {

class SharedWorker {
public:
    // The program's shared worker, started on first use. A start that failed fails
    // every later use at once, with its reason.
    static SharedWorker& get() {
        auto& slot = instance();
        if (!slot) slot.reset(new SharedWorker());
        return *slot;
    }

    // Success while the worker started and still runs.
    ::testing::AssertionResult usable() {
        if (!failure_.empty()) return ::testing::AssertionFailure() << failure_;
        if (const auto status = worker.wait_for_exit(std::chrono::milliseconds(0)))
            return ::testing::AssertionFailure() << "the shared worker ended with status " << *status
                                                 << " in an earlier case\n"
                                                 << worker.output() << worker.errors();
        return ::testing::AssertionSuccess();
    }

    // No faults, empty queues, empty request logs; the number of the console line at
    // which what follows begins.
    std::size_t reset_stand_ins() {
        for (const auto called : {Endpoint::heartbeat, Endpoint::pending_bids, Endpoint::pending_messages,
                                  Endpoint::bid_placed, Endpoint::message_sent, Endpoint::improve})
            server.clear_fault(called);
        server.set_pending_bids(boost::json::array{});
        server.set_pending_messages(boost::json::array{});
        server.http().clear_requests();
        site.server().clear_requests();
        endpoint.set_policy({});
        return worker.output_lines().size();
    }

    // After the program's last test: SIGTERM and the orderly end, when it ever started.
    static void stop_if_started() {
        auto& slot = instance();
        if (!slot || !slot->failure_.empty()) return;
        SCOPED_TRACE("the stop of the worker that the cases shared");
        // One that ended already gets no signal: its pid is no longer ours.
        if (const auto status = slot->worker.wait_for_exit(std::chrono::milliseconds(0))) {
            ADD_FAILURE() << "the shared worker ended before its stop, with status " << *status << "\n"
                          << slot->worker.output() << slot->worker.errors();
        } else {
            expect_orderly_stop(slot->worker);
        }
        slot.reset();
    }

    standins::ProjectServerStandin server;
    standins::AgentEndpoint endpoint;
    standins::MarketplaceStandin site{without_login()};
    WorkerProcess worker;

private:
    SharedWorker() {
        testing::adopt_what_children_leave();
        server.start();
        endpoint.start();
        site.start();
        server.set_pending_bids(boost::json::array{});
        server.set_pending_messages(boost::json::array{});
        worker.start(fault_environment(server, endpoint, site, short_timings(QUICK_BROWSER_TIMINGS)));
        if (!worker.wait_for_output("Worker started. Polling every", STARTED_WITHIN))
            failure_ = "the shared worker did not start polling\n" + worker.output() + worker.errors();
    }

    static standins::MarketplaceOptions without_login() {
        standins::MarketplaceOptions options;
        options.require_login = false;
        return options;
    }

    static std::unique_ptr<SharedWorker>& instance() {
        static std::unique_ptr<SharedWorker> slot;
        return slot;
    }

    std::string failure_;
};

// Registered once by each program whose cases share the worker:
//   const auto* const stop = ::testing::AddGlobalTestEnvironment(new SharedWorkerStop);
class SharedWorkerStop : public ::testing::Environment {
public:
    void TearDown() override { SharedWorker::stop_if_started(); }
};

// A case on the shared worker: fails at once when it is not usable.
class SharedWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(shared.usable());
        first_line = shared.reset_stand_ins();
    }

    SharedWorker& shared = SharedWorker::get();
    WorkerProcess& worker = shared.worker;
    standins::ProjectServerStandin& server = shared.server;
    standins::AgentEndpoint& endpoint = shared.endpoint;
    standins::MarketplaceStandin& site = shared.site;
    // This case's first console line.
    std::size_t first_line = 0;
};

}  // namespace ostrelle::faults
