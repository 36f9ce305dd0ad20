#pragma once
// One started FreelancerBrowser on the marketplace stand-in (no log-in needed), shared
// by every test of the program; short timings throughout.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "standins/marketplace/marketplace_standin.hpp"
#include "tests/freelancer_browser/harness.hpp"

namespace ostrelle::fbtest {

struct Market {
    Market();

    asio::io_context io;
    standins::MarketplaceStandin site{standins::MarketplaceOptions{.credentials = std::nullopt, .require_login = false}};
    fs::path root;
    std::unique_ptr<bid_worker::FreelancerBrowser> browser;

    template <class T>
    T run(task<T> work) {
        return run_until_done(io, std::move(work));
    }
    fs::path shots() const { return root / "screenshots"; }
    // Shows project id as the stand-in builds it (page "") or from pages/<page>.html.
    void show(std::int64_t id, const std::string& page, std::vector<std::string> variants = {});
    // How many times the browser asked for /projects/<id>.
    std::size_t project_requests(std::int64_t id);
};

// Created on first use; the browser stops when the program's tests end.
Market& market();

}  // namespace ostrelle::fbtest
