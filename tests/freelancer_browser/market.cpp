// The one started FreelancerBrowser that the program's tests share.
#include "tests/freelancer_browser/market.hpp"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

namespace ostrelle::fbtest {

// Keeps one started browser and its marketplace site for the whole test process. The first call of
// market() builds everything in order: the site, whose address goes into the settings, then the
// directories, then the browser launch. Tests pick a project page with show() and drive browser
// tasks through run() on the shared loop. A global test environment stops the browser and deletes
// the temporary root at the end.
Market::Market() {
    site.start();
    char pattern[] = "/tmp/bids-test-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("cannot create a temporary directory");
    root = pattern;
    const bid_worker::BrowserSettings settings{root / "screenshots", root / "browser_data", site.base_url(), true};
    bid_worker::create_browser_directories(settings);
    auto timings = short_timings();
    timings.bids_tab_pause = 50ms;
    timings.bids_tab_idle = 1500ms;
    timings.scroll_pause = 20ms;
    browser = std::make_unique<bid_worker::FreelancerBrowser>(settings, timings);
    run(browser->start());
}

void Market::show(std::int64_t id, const std::string& page, std::vector<std::string> variants) {
    auto project = standins::default_project(std::to_string(id));
    project.page = page;
    project.variants = std::move(variants);
    site.set_project(project);
}

std::size_t Market::project_requests(std::int64_t id) {
    const auto path = "/projects/" + std::to_string(id);
    const auto all = site.server().requests();
    return std::count_if(all.begin(), all.end(), [&](const standins::Request& r) { return r.path == path; });
}

namespace {

Market* the_market = nullptr;

class MarketEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        // Still null when no test asked for the market, for example under a filter; then there is
        // nothing to stop or delete.
        if (!the_market) return;
        the_market->run(the_market->browser->stop());
        fs::remove_all(the_market->root);
    }
};

[[maybe_unused]] auto* const market_environment = ::testing::AddGlobalTestEnvironment(new MarketEnvironment);

}  // namespace

Market& market() {
    // The pointer is set only after the constructor returns, so a launch that throws leaves it
    // null and the next call tries again.
    if (!the_market) the_market = new Market;
    return *the_market;
}

}  // namespace ostrelle::fbtest
