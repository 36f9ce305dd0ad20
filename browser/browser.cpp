// The browser and its dialogs: pages, new pages, accepting prompts; finding and launching Firefox.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "browser/driver.hpp"
#include "browser/browser_state.hpp"
#include "browser/session.hpp"
#include "runtime/child_process.hpp"

namespace ostrelle::browser {

namespace fs = std::filesystem;
namespace json = boost::json;

// Finds Firefox, launches it and passes calls on to the state that holds the live browser.
// Driver::start looks up the executable, launch_persistent_context hands it to
// Browser::State::launch, and the Browser it returns forwards its calls to that state. A Dialog
// keeps the details of one prompt and accepts it through the shared session. A Browser destroyed
// without close() has its Firefox killed.
Dialog::Dialog(std::shared_ptr<Session> session, std::string context_id, std::string type, std::string message)
    : session_(std::move(session)), context_id_(std::move(context_id)), type_(std::move(type)), message_(std::move(message)) {}

namespace {

// Holds its own copies: handlers typically start the acceptance and let the dialog go
// before the task first runs.
task<void> accept_prompt(std::shared_ptr<Session> session, std::string context_id) {
    json::object params{{"context", std::move(context_id)}, {"accept", true}};
    co_await session->command("browsingContext.handleUserPrompt", std::move(params));
}

}  // namespace

task<void> Dialog::accept() { return accept_prompt(session_, context_id_); }

Browser::Browser(std::shared_ptr<State> state) : state_(std::move(state)) {}

// After a finished close() there is nothing left to kill; otherwise Firefox ends at once, without
// being asked to exit.
Browser::~Browser() {
    if (state_) state_->abandon();
}

std::vector<std::shared_ptr<Page>> Browser::pages() const { return state_->pages(); }

task<std::shared_ptr<Page>> Browser::new_page() { co_return co_await state_->new_page(); }

// There is one handler, and a later one replaces it. While none is set, the state accepts each
// dialog itself.
void Browser::on_dialog(std::function<void(std::shared_ptr<Dialog>)> handler) { state_->on_dialog(std::move(handler)); }

task<void> Browser::close() { co_await state_->close(); }

int Browser::browser_pid() const { return state_->pid(); }

std::optional<std::string> Browser::unexpected_exit() const { return state_->unexpected_exit(); }

DriverFigures Browser::figures() const { return state_->figures(); }

fs::path Driver::firefox_executable() {
    // Unset or empty, the variable is passed over and PATH is searched; a set but unusable one
    // throws, so that no other Firefox is started in its place.
    if (const char* configured = std::getenv("FIREFOX_BIN"); configured && *configured) {
        if (::access(configured, X_OK) != 0) {
            throw DriverError(fmt::format("FIREFOX_BIN names {}, which is no executable file", configured));
        }
        return configured;
    }
    for (const char* name : {"firefox-esr", "firefox"}) {
        if (auto found = process::find_on_path(name)) return *found;
    }
    throw DriverError("Firefox was not found: install firefox-esr or set FIREFOX_BIN to its executable");
}

task<std::unique_ptr<Driver>> Driver::start() {
    auto driver = std::make_unique<Driver>();
    // Looked up here, so a missing Firefox fails start() before any launch.
    driver->firefox_ = firefox_executable();
    co_return driver;
}

task<std::unique_ptr<Browser>> Driver::launch_persistent_context(LaunchOptions options) {
    co_return std::make_unique<Browser>(co_await Browser::State::launch(firefox_, std::move(options)));
}

// Firefox belongs to the Browser that was launched, so it is ended there and not here.
task<void> Driver::stop() { co_return; }

}  // namespace ostrelle::browser
