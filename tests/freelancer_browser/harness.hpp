#pragma once
// Test harness for FreelancerBrowser: a loopback site serving the fixture pages of
// pages/, what those pages recorded, a captured log, and one started browser per
// test process (a Firefox launch costs seconds).
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "bid_worker/freelancer_browser/freelancer_browser.hpp"
#include "runtime/log.hpp"
#include "runtime/run_until_done.hpp"
#include "standins/common/http_server.hpp"

namespace ostrelle::bid_worker {

// Reaches the internal building blocks of FreelancerBrowser.
struct FreelancerBrowserProbe {
    static task<std::optional<std::string>> screenshot(FreelancerBrowser& b, std::string name) {
        return b._screenshot(std::move(name));
    }
    static task<std::optional<browser::Element>> try_selectors(FreelancerBrowser& b, std::vector<std::string> list) {
        co_return co_await b._try_selectors(list);
    }
    static browser::Browser& context(FreelancerBrowser& b) { return *b.context_; }
    static task<std::vector<browser::Element>> find_bid_cards(FreelancerBrowser& b) { return b._find_bid_cards(); }
    static task<std::vector<CompetingBid>> extract_cards_together(FreelancerBrowser& b,
                                                                  std::vector<browser::Element> cards) {
        co_return co_await b.extract_cards_together(cards);
    }
};

}  // namespace ostrelle::bid_worker

namespace ostrelle::fbtest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct LogLine {
    log::Level level;
    std::string message;
};

// Collects the lines of a logger (INFO and above; "bidder.browser" by default) while it lives.
class LogCapture {
public:
    explicit LogCapture(std::string logger = "bidder.browser");
    ~LogCapture();
    std::vector<LogLine> lines() const;
    std::vector<std::string> messages() const;
    bool has(const std::string& message) const;
    // Messages that start with prefix, in order.
    std::vector<std::string> starting_with(const std::string& prefix) const;

private:
    struct Sink;
    std::string logger_;
    std::shared_ptr<Sink> sink_;
};

// The fixture pages on a loopback server. Placeholders such as __OUTCOME__ in a page
// are replaced per route; pages report what they received by POSTing JSON to
// /record/<kind>.
class Site {
public:
    Site();
    ~Site();
    std::string base_url() const { return server_.base_url(); }
    // Serves pages/<file> at path with its placeholders replaced, answering status.
    void serve(const std::string& path, const std::string& file, std::map<std::string, std::string> fill = {},
               unsigned status = 200);
    void redirect(const std::string& path, const std::string& location);
    // A page whose request never gets an answer.
    void hang(const std::string& path);
    // Bodies of every /record/<kind> request so far, in order.
    std::vector<boost::json::value> records(const std::string& kind) const;
    // Waits until at least count records of kind arrived (or the time-out passed).
    std::vector<boost::json::value> wait_records(const std::string& kind, std::size_t count,
                                                 std::chrono::milliseconds timeout = 5s) const;
    void clear_records();

private:
    standins::HttpServer server_;
};

bid_worker::BrowserTimings short_timings();

// The process's one started browser, its site and loop; created on first use and
// stopped at exit.
struct Shared {
    asio::io_context io;
    Site site;
    fs::path root;
    std::unique_ptr<bid_worker::FreelancerBrowser> browser;

    bid_worker::BrowserSettings settings() const;
    template <class T>
    T run(task<T> work) {
        return run_until_done(io, std::move(work));
    }
};
Shared& shared();

// True when file is a screenshot of that name.
bool is_shot_named(const fs::path& file, const std::string& name);
// Screenshot files of that name in dir.
std::vector<fs::path> shots_named(const fs::path& dir, const std::string& name);
bool ends_with(const std::string& text, const std::string& suffix);

}  // namespace ostrelle::fbtest
