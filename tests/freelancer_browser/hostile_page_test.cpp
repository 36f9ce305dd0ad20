// A page whose scripts replace built-ins and take the driver's names: a bid, a message
// and the competing bids come out as on a plain page, and nothing of ours meets the
// page's scripts.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "bid_worker/freelancer_browser/competing_bid.hpp"
#include "tests/freelancer_browser/market.hpp"

namespace ostrelle::fbtest {
namespace {

namespace json = boost::json;

// What the three operations gave on one project page, and what the page received.
struct Outcome {
    bool bid_placed = false;
    std::string bid_error;
    std::vector<std::string> bid_form;  // amount, period, description, milestone, sponsored
    bool message_sent = false;
    std::optional<std::int64_t> owner_id_offset;  // the owner id less the project's id
    std::string message_text;
    json::array competing_bids;
};

class HostilePage : public ::testing::Test {
protected:
    Outcome work_on(std::int64_t id, std::vector<std::string> variants) {
        m.show(id, "", std::move(variants));
        Outcome out;
        const auto bid = m.run(m.browser->place_bid(id, 149.99, 3, "Proposal under a hostile page",
                                                    std::string(bid_worker::DEFAULT_MILESTONE_DESCRIPTION), true));
        out.bid_placed = bid.success;
        out.bid_error = bid.error;
        const auto record = m.site.record();
        if (!record.bids.empty()) {
            const auto& sent = record.bids.back();
            if (sent.project == std::to_string(id))
                out.bid_form = {sent.amount, sent.period, sent.description, sent.milestone,
                                sent.sponsored ? "sponsored" : "plain"};
        }
        const auto message = m.run(m.browser->send_project_message(id, "Hello from a hostile page test"));
        out.message_sent = message.success;
        if (message.owner_id) out.owner_id_offset = *message.owner_id - id;
        const auto after = m.site.record();
        if (!after.messages.empty()) out.message_text = after.messages.back().text;
        out.competing_bids = bid_worker::competing_bids_json(m.run(m.browser->scrape_competing_bids(id)));
        return out;
    }

    json::value in_page_realm(const std::string& script) {
        return m.run(m.browser->page().evaluate_in_page_realm(script));
    }

    // The names on the page's global object, as its own scripts see them.
    std::set<std::string> page_globals() {
        const auto found = in_page_realm("Object.getOwnPropertyNames(window)");
        std::set<std::string> names;
        for (const auto& name : found.as_array()) names.emplace(name.as_string());
        return names;
    }

    Market& m = market();
};

TEST_F(HostilePage, OperationsGiveWhatThePlainPageGivesAndNeverMeetThePageScripts) {
    const auto plain = work_on(9401, {});
    ASSERT_TRUE(plain.bid_placed) << plain.bid_error;
    ASSERT_EQ(plain.bid_form.size(), 5u);
    ASSERT_TRUE(plain.message_sent);
    ASSERT_EQ(plain.competing_bids.size(), 3u);

    // The globals of a hostile page that nothing of ours has touched yet.
    m.show(9402, "", {"hostile_realm"});
    m.run(m.browser->page().go_to(m.site.base_url() + "/projects/9402", 30s));
    const auto untouched = page_globals();

    const auto hostile = work_on(9402, {"hostile_realm"});
    EXPECT_TRUE(hostile.bid_placed) << hostile.bid_error;
    EXPECT_EQ(hostile.bid_form, plain.bid_form);
    EXPECT_TRUE(hostile.message_sent);
    EXPECT_EQ(hostile.owner_id_offset, plain.owner_id_offset);
    EXPECT_EQ(hostile.message_text, plain.message_text);
    EXPECT_EQ(hostile.competing_bids, plain.competing_bids);

    // The page is still the hostile one, its replacements were never called from
    // outside its own scripts in any of the documents the operations went through,
    // and its global object holds no name that an untouched page lacks.
    EXPECT_EQ(in_page_realm("typeof JSON.stringify === 'function' && JSON.stringify.name !== 'stringify'"), true)
        << "the page's replacements are in place";
    EXPECT_EQ(in_page_realm("sessionStorage.getItem('hostileCalls')"), "") << "calls from outside the page";
    std::vector<std::string> added;
    for (const auto& name : page_globals())
        if (!untouched.contains(name)) added.push_back(name);
    EXPECT_EQ(added, std::vector<std::string>{});
    EXPECT_EQ(in_page_realm("Object.keys(window.__ostrelleEngine)"), json::array({"squatter"}));
}

}  // namespace
}  // namespace ostrelle::fbtest
