// Prints the round-trip time of a query, a click and a fill against headless Firefox.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "browser/driver.hpp"
#include "standins/common/http_server.hpp"
#include "tests/browser/loop_runner.hpp"

using namespace ostrelle;
using namespace ostrelle::browser;
using namespace std::chrono_literals;

namespace {

// Times three driver calls, 200 rounds each, on a tiny page served from this same process. The
// server must be up before the page is opened, and the handles for click and fill are fetched once
// beforehand, so those two figures leave out the lookup.
constexpr int ROUNDS = 200;

// Sorts the samples so that plain indexing gives the figures: of 200, index 100 is the median,
// index 180 the p90 and the last one the maximum. ROUNDS must stay above 0, or these reads would
// have no element.
template <class Op>
void measure(const char* name, Op op) {
    std::vector<double> ms;
    for (int i = 0; i < ROUNDS; ++i) {
        const auto start = std::chrono::steady_clock::now();
        op();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-8s median %.2f ms   p90 %.2f ms   max %.2f ms   (%d rounds)\n", name, ms[ms.size() / 2],
                ms[ms.size() * 9 / 10], ms.back(), ROUNDS);
}

}  // namespace

int main() {
    testing::LoopRunner runner;
    standins::HttpServer server;
    server.route("GET", "/", [](const standins::Request&) {
        return standins::Response::html(R"(<button id="b" onclick="this.dataset.n = (+this.dataset.n || 0) + 1">press</button>
            <input id="f"><div class="list">)" + std::string(200, ' ') + R"(<a class="item">one</a><a class="item">two</a></div>)");
    });
    server.start();
    const auto profile = std::filesystem::temp_directory_path() / ("ostrelle-bench-" + std::to_string(::getpid()));
    auto driver = runner.run(Driver::start());
    LaunchOptions options;
    options.profile_dir = profile;
    auto context = runner.run(driver->launch_persistent_context(options));
    auto page = context->pages().front();
    runner.run(page->go_to(server.base_url() + "/", 10s));
    // Dereferenced without a test, which relies on the served page containing both ids.
    auto button = *runner.run(page->query_selector("#b"));
    auto field = *runner.run(page->query_selector("#f"));

    measure("query", [&] { runner.run(page->query_selector(".list a:has-text(\"two\")")); });
    measure("click", [&] { runner.run(button.click()); });
    measure("fill", [&] { runner.run(field.fill("a bid text of moderate length")); });

    // The browser closes first, because its profile directory is removed next.
    runner.run(context->close());
    std::filesystem::remove_all(profile);
    server.stop();
}
