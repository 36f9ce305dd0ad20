// Prints what the driver costs against headless Firefox ESR on a marketplace stand-in
// project page: launch, navigation, lookups, input, script and screenshot round trips,
// and the peak memory and CPU time of the driver's own process (Firefox's not counted).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/browser/standin_process.hpp"
#include "bench/figures.hpp"
#include "browser/driver.hpp"
#include "tests/browser/loop_runner.hpp"

using namespace ostrelle;
using namespace ostrelle::browser;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int FRESH_LAUNCHES = 3;
constexpr int REUSED_LAUNCHES = 10;
constexpr int NAVIGATIONS = 30;
constexpr int ROUND_TRIPS = 200;
constexpr int FILLS = 100;
constexpr int SCREENSHOTS = 20;
constexpr std::size_t FILL_LENGTH = 5000;

struct Row {
    std::string name;
    std::vector<double> ms;
};

void print_table(const std::vector<Row>& rows) {
    fmt::print("{:<52} {:>7} {:>10} {:>10}\n", "operation", "samples", "median ms", "p90 ms");
    for (const auto& row : rows) {
        fmt::print("{:<52} {:>7} {:>10.2f} {:>10.2f}\n", row.name, row.ms.size(), bench::percentile(row.ms, 50),
                   bench::percentile(row.ms, 90));
    }
}

template <class Op>
double time_ms(Op&& op) {
    const auto start = std::chrono::steady_clock::now();
    op();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

template <class Op>
Row repeat(std::string name, int samples, Op op) {
    Row row{std::move(name), {}};
    for (int i = 0; i < samples; ++i) row.ms.push_back(time_ms(op));
    return row;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

}  // namespace

int main() {
    bench::StandinProcess site;  // forked before any thread of ours starts
    const auto project_url = site.base_url() + "/projects/7";
    const auto scratch = fs::temp_directory_path() / fmt::format("ostrelle-driver-bench-{}", ::getpid());
    fs::remove_all(scratch);
    const auto profile = scratch / "profile";

    testing::LoopRunner runner;
    auto driver = runner.run(Driver::start());
    auto launch = [&](const fs::path& dir) {
        LaunchOptions options;
        options.profile_dir = dir;
        auto context = runner.run(driver->launch_persistent_context(options));
        runner.run(context->pages().front()->evaluate("1"));  // the first page answers
        return context;
    };

    std::vector<Row> rows;
    Row fresh{"launch, fresh profile, to first usable page", {}};
    for (int i = 0; i < FRESH_LAUNCHES; ++i) {
        const auto dir = scratch / fmt::format("fresh-{}", i);
        std::unique_ptr<Context> context;
        fresh.ms.push_back(time_ms([&] { context = launch(dir); }));
        runner.run(context->close());
    }
    rows.push_back(std::move(fresh));

    runner.run(launch(profile)->close());  // creates the profile that the reused launches start from
    Row reused{"launch, reused profile, to first usable page", {}};
    Row closing{"close (Firefox has exited)", {}};
    for (int i = 0; i < REUSED_LAUNCHES; ++i) {
        std::unique_ptr<Context> context;
        reused.ms.push_back(time_ms([&] { context = launch(profile); }));
        closing.ms.push_back(time_ms([&] { runner.run(context->close()); }));
    }
    rows.push_back(std::move(reused));
    rows.push_back(std::move(closing));

    auto context = launch(profile);
    auto page = context->pages().front();
    rows.push_back(repeat("navigation to the project page (go_to, after load)", NAVIGATIONS,
                          [&] { runner.run(page->go_to(project_url, 30s)); }));
    rows.push_back(repeat("selector wait that hits (element present)", ROUND_TRIPS,
                          [&] { runner.run(page->wait_for_selector("#bidAmount", 5s)); }));
    rows.push_back(repeat("immediate query", ROUND_TRIPS,
                          [&] { runner.run(page->query_selector("form.bid-form button[type=submit]")); }));
    const auto amount = runner.run(page->wait_for_selector("#bidAmount", 5s));
    rows.push_back(repeat("visibility test", ROUND_TRIPS, [&] { runner.run(amount.is_visible()); }));
    rows.push_back(repeat("click", ROUND_TRIPS, [&] { runner.run(amount.click()); }));
    const auto description = runner.run(page->wait_for_selector("#bidDescription", 5s));
    const std::string text(FILL_LENGTH, 'x');
    rows.push_back(repeat(fmt::format("fill of {} characters", FILL_LENGTH), FILLS,
                          [&] { runner.run(description.fill(text)); }));
    rows.push_back(repeat("evaluate round trip", ROUND_TRIPS, [&] { runner.run(page->evaluate("1 + 1")); }));
    const auto shot = scratch / "page.png";
    rows.push_back(repeat("full-page screenshot to a file", SCREENSHOTS, [&] { runner.run(page->screenshot(shot)); }));
    const auto shot_bytes = fs::file_size(shot);
    runner.run(context->close());

    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    fmt::print("Browser driver on headless Firefox ESR, page {}\n\n", project_url);
    print_table(rows);
    fmt::print("\nscreenshot file: {} bytes\n", shot_bytes);
    fmt::print("driver's own process (Firefox and the stand-in not counted):\n");
    fmt::print("  peak RSS (VmHWM)  {:.1f} MB\n", bench::proc_status_kib("VmHWM") / 1024.0);
    fmt::print("  CPU time          {:.2f} s (user {:.2f} s, system {:.2f} s)\n",
               seconds(usage.ru_utime) + seconds(usage.ru_stime), seconds(usage.ru_utime), seconds(usage.ru_stime));
    fs::remove_all(scratch);
}
