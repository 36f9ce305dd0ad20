#pragma once
// What a Browser holds: the Firefox process on its profile, the BiDi session with it,
// its top-level browsing contexts and their pages, and its dialogs. It starts Firefox,
// closes it in order or abandons it, and tells whether Firefox ended behind our back.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "browser/driver.hpp"
#include "browser/firefox_process.hpp"
#include "browser/session.hpp"

namespace ostrelle::browser {

class BrowsingContext;

class Browser::State : public std::enable_shared_from_this<Browser::State> {
public:
    static task<std::shared_ptr<State>> launch(std::filesystem::path executable, LaunchOptions options);
    ~State();

    std::vector<std::shared_ptr<Page>> pages();
    task<std::shared_ptr<Page>> new_page();
    void on_dialog(std::function<void(std::shared_ptr<Dialog>)> handler) { dialog_handler_ = std::move(handler); }
    int pid() const { return process_->pid(); }
    std::optional<std::string> unexpected_exit() const;
    DriverFigures figures() const { return session_->figures(); }

    // Asks Firefox to exit and waits for it (killing it when it hangs).
    task<void> close();
    // Kills Firefox at once; for owners that go away without closing.
    void abandon();

private:
    State(std::shared_ptr<FirefoxProcess> process, std::shared_ptr<Session> session, LaunchOptions options);
    task<void> start();
    void handle_event(const std::string& method, const boost::json::object& params);
    void browser_exited();
    // The page of a top-level context, made on first sight.
    std::shared_ptr<Page> page_for(const std::string& context);
    task<void> size(std::shared_ptr<BrowsingContext> context);

    std::shared_ptr<FirefoxProcess> process_;
    std::shared_ptr<Session> session_;
    LaunchOptions options_;
    Session::Subscription subscription_;
    std::vector<std::string> top_contexts_;  // in the order Firefox made them
    std::map<std::string, std::shared_ptr<Page>> pages_;
    std::function<void(std::shared_ptr<Dialog>)> dialog_handler_;
    bool closing_ = false;
    bool closed_ = false;
};

}  // namespace ostrelle::browser
