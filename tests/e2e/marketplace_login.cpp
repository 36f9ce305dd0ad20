// Logs a worker's browser profile in to the marketplace stand-in, standing in for the
// person who would log in through the browser window: opens the stand-in's login
// shortcut in headless Firefox on that profile and closes Firefox so the session
// cookie is saved. Used by scripts/demo.
//
//   marketplace_login PROFILE_DIR MARKETPLACE_BASE_URL [USER]
#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include "browser/driver.hpp"
#include "runtime/log.hpp"

namespace {

using namespace ostrelle;

task<void> log_in(std::filesystem::path profile, std::string url) {
    auto driver = co_await browser::Driver::start();
    browser::LaunchOptions options;
    options.profile_dir = profile;
    auto context = co_await driver->launch_persistent_context(options);
    std::shared_ptr<browser::Page> page;
    if (context->pages().empty()) {
        page = co_await context->new_page();
    } else {
        page = context->pages().front();
    }
    co_await page->go_to(url, std::chrono::seconds(30));
    fmt::print("profile {} now at {}\n", profile.string(), co_await page->url());
    co_await context->close();
    co_await driver->stop();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: marketplace_login PROFILE_DIR MARKETPLACE_BASE_URL [USER]\n");
        return 2;
    }
    const std::string user = argc > 3 ? argv[3] : "demo";
    const std::string url = fmt::format("{}/__standin/login-as?user={}&next=/dashboard", argv[2],
                                        boost::urls::encode(user, boost::urls::unreserved_chars));
    // The profile holds the login, so only its owner may read it.
    std::filesystem::create_directories(argv[1]);
    std::filesystem::permissions(argv[1], std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    asio::io_context loop;
    std::exception_ptr failure;
    asio::co_spawn(loop, log_in(argv[1], url), [&](std::exception_ptr error) { failure = error; });
    loop.run();
    if (failure) {
        std::fprintf(stderr, "marketplace_login: %s\n", log::error_report(failure).c_str());
        return 1;
    }
    return 0;
}
