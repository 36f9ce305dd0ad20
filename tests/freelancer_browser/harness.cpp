// Test harness for FreelancerBrowser: fixture site, recorded page events, captured log, browser.
#include "tests/freelancer_browser/harness.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/algorithm/string/replace.hpp>
#include <gtest/gtest.h>

namespace ostrelle::fbtest {

struct LogCapture::Sink : log::Handler {
    mutable std::mutex mutex;
    std::vector<LogLine> lines;
    void emit(const log::Record& record) override {
        std::lock_guard lock(mutex);
        lines.push_back({record.level, record.message});
    }
};

LogCapture::LogCapture(std::string logger) : logger_(std::move(logger)), sink_(std::make_shared<Sink>()) {
    auto& captured = log::get_logger(logger_);
    captured.set_level(log::Level::info);
    captured.add_handler(sink_);
}

LogCapture::~LogCapture() { log::get_logger(logger_).remove_handler(sink_); }

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) out.push_back(line.message);
    return out;
}

bool LogCapture::has(const std::string& message) const {
    for (const auto& m : messages())
        if (m == message) return true;
    return false;
}

std::vector<std::string> LogCapture::starting_with(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& m : messages())
        if (m.rfind(prefix, 0) == 0) out.push_back(m);
    return out;
}

namespace {

std::string read_page(const std::string& file) {
    std::ifstream in(fs::path(FIXTURE_PAGES) / file, std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture page " + file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string fill_placeholders(std::string page, const std::map<std::string, std::string>& fill) {
    for (const auto& [key, value] : fill) boost::algorithm::replace_all(page, "__" + key + "__", value);
    return page;
}

}  // namespace

Site::Site() {
    server_.route("GET", "/recorder.js", [](const standins::Request&) {
        return standins::Response::text(read_page("recorder.js")).with_header("Content-Type", "text/javascript");
    });
    server_.route_prefix("POST", "/record/", [](const standins::Request&) { return standins::Response::text("ok"); });
    server_.route("GET", "/done", [](const standins::Request&) { return standins::Response::html(read_page("done.html")); });
    server_.route("GET", "/hang", [](const standins::Request&) { return standins::Response::hang(); });
    server_.start();
}

Site::~Site() { server_.stop(); }

void Site::serve(const std::string& path, const std::string& file, std::map<std::string, std::string> fill,
                 unsigned status) {
    const auto page = fill_placeholders(read_page(file), fill);
    server_.route("GET", path, [page, status](const standins::Request&) { return standins::Response::html(page, status); });
}

void Site::redirect(const std::string& path, const std::string& location) {
    server_.route("GET", path, [location](const standins::Request&) { return standins::Response::redirect(location); });
}

void Site::hang(const std::string& path) {
    server_.route("GET", path, [](const standins::Request&) { return standins::Response::hang(); });
}

std::vector<boost::json::value> Site::records(const std::string& kind) const {
    std::vector<boost::json::value> out;
    for (const auto& request : server_.requests())
        if (request.method == "POST" && request.path == "/record/" + kind) out.push_back(request.json());
    return out;
}

std::vector<boost::json::value> Site::wait_records(const std::string& kind, std::size_t count,
                                                  std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto found = records(kind);
    while (found.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        found = records(kind);
    }
    return found;
}

void Site::clear_records() { server_.clear_requests(); }

bid_worker::BrowserTimings short_timings() {
    bid_worker::BrowserTimings t;
    t.cascade_wait = 300ms;
    t.popup_wait = 150ms;
    t.popup_pause = 50ms;
    t.login_check_navigation = 10s;
    t.login_check_idle = 3s;
    t.project_navigation = 10s;
    t.project_idle = 3s;
    t.after_open_pause = 50ms;
    t.sponsored_scroll_pause = 50ms;
    t.sponsored_click_pause = 50ms;
    t.before_prefill_shot_pause = 50ms;
    // The only time the flow gives the page to begin its answer to the submit (the
    // confirm dialog, the bid's post, the move to the payment page) before the payment
    // control is queried at once; the page was quiet before the click, so the
    // network-idle wait adds nothing. A busy machine needs more than a tenth of a second.
    t.after_submit_pause = 1s;
    t.after_submit_idle = 3s;
    t.payment_pause = 100ms;
    t.payment_idle = 3s;
    t.success_indicator_wait = 300ms;
    t.edit_indicator_wait = 300ms;
    t.chat_open_pause = 100ms;
    t.message_fill_pause = 50ms;
    t.message_sent_pause = 100ms;
    return t;
}

bid_worker::BrowserSettings Shared::settings() const {
    return bid_worker::BrowserSettings{root / "screenshots", root / "browser_data", site.base_url(), true};
}

namespace {

class SharedEnvironment : public ::testing::Environment {
public:
    void TearDown() override;
};

Shared* the_shared = nullptr;

[[maybe_unused]] auto* const shared_environment = ::testing::AddGlobalTestEnvironment(new SharedEnvironment);

void SharedEnvironment::TearDown() {
    if (!the_shared) return;
    if (the_shared->browser) the_shared->run(the_shared->browser->stop());
    fs::remove_all(the_shared->root);
    // The loop, the driver objects and the site are left to the process's exit:
    // tearing them down by hand while driver tasks still sit in the loop is not what
    // these tests are about.
}

}  // namespace

Shared& shared() {
    if (!the_shared) {
        auto* created = new Shared;
        char pattern[] = "/tmp/fbrowser-test-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("cannot create a temporary directory");
        created->root = pattern;
        const auto settings = created->settings();
        bid_worker::create_browser_directories(settings);
        created->browser = std::make_unique<bid_worker::FreelancerBrowser>(settings, short_timings());
        // Kept only once started: after a failed launch (a busy machine can keep Firefox
        // from answering in time) the next test of the process launches anew instead
        // of failing on a browser that never started. What the failed launch opened is
        // closed; the rest is left to the process's exit, as at the end.
        try {
            created->run(created->browser->start());
        } catch (...) {
            const auto failure = std::current_exception();
            try {
                created->run(created->browser->stop());
            } catch (...) {
                // The launch's own failure is the one to report.
            }
            std::rethrow_exception(failure);
        }
        the_shared = created;
    }
    return *the_shared;
}

bool is_shot_named(const fs::path& file, const std::string& name) {
    // "<stamp>_<name>.png", or "<stamp>_<name>_<n>.png" for a repeat within one second
    const std::regex pattern("\\d{8}_\\d{6}_" + name + "(_\\d+)?\\.png");
    return std::regex_match(file.filename().string(), pattern);
}

std::vector<fs::path> shots_named(const fs::path& dir, const std::string& name) {
    std::vector<fs::path> out;
    if (!fs::exists(dir)) return out;
    for (const auto& entry : fs::directory_iterator(dir))
        if (is_shot_named(entry.path(), name)) out.push_back(entry.path());
    return out;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace ostrelle::fbtest
