// Prints what the driver costs against headless Firefox ESR on a marketplace stand-in
// project page: launch, navigation, lookups, input, script and screenshot round trips,
// a click whose page script asks confirm() until the accepted dialog lets it go on,
// one evaluate that reads the texts of 1000 cards, and the peak memory and CPU time of the driver's own process (Firefox's not counted);
// then full-page captures of a 160,000 px bids page, with the CPU time they cost the
// driver and Firefox and the driver's peak memory while they run.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/browser/standin_process.hpp"
#include "bench/figures.hpp"
#include "browser/driver.hpp"
#include "tests/browser/loop_runner.hpp"
#include "tests/browser/process_probe.hpp"

using namespace ostrelle;
using namespace ostrelle::browser;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Times driver operations by running each coroutine to its end on a LoopRunner, and gathers the
// samples in Row values that are printed together at the end. Launches come first, each with its
// own Firefox that is closed again; a last untimed launch then gives the page that the remaining
// operations share. Their order matters: the navigations load the form that the lookups and input
// need, and the tall page later replaces the whole body. CPU time and peak memory are therefore
// read once before the tall captures and measured anew for them.
constexpr int FRESH_LAUNCHES = 3;
constexpr int REUSED_LAUNCHES = 10;
constexpr int NAVIGATIONS = 30;
constexpr int ROUND_TRIPS = 200;
constexpr int FILLS = 100;
constexpr int SCREENSHOTS = 20;
constexpr std::size_t FILL_LENGTH = 5000;
constexpr int TALL_SCREENSHOTS = 3;
constexpr int CONFIRMS = 50;
constexpr int CARD_READS = 20;

// A button whose page script asks confirm() and, once the dialog is answered, counts
// the answer on the button: the bench waits for that count.
constexpr std::string_view CONFIRM_BUTTON_SCRIPT = R"js(() => {
    const button = document.createElement('button');
    button.id = 'asker';
    button.textContent = 'Ask';
    button.style = 'position:fixed;top:8px;left:8px;z-index:10';
    let answers = 0;
    button.addEventListener('click', () => {
      confirm('Place the bid?');
      button.dataset.answers = String(++answers);
    });
    document.body.append(button);
})js";

// Every card's rendered text in one call, as a scrape of the bids list reads them.
constexpr std::string_view READ_CARDS_SCRIPT = "() => Array.from(document.body.children, (card) => card.innerText)";

// A bids list of 1000 cards, 160 px each: the height of the pages that the competing-bids
// screenshot takes.
constexpr std::string_view TALL_PAGE_SCRIPT = R"js(() => {
    const cards = [];
    for (let i = 0; i < 1000; i++) {
      cards.push('<div style="box-sizing:border-box;height:160px;padding:12px;border-bottom:1px solid #ddd;font:14px sans-serif">'
        + '<div style="float:left;width:56px;height:56px;border-radius:28px;margin-right:12px;background:hsl(' + (i * 47 % 360) + ',50%,60%)"></div>'
        + '<div style="float:right;font-size:18px">$' + (100 + i * 13 % 900) + ' USD in ' + (1 + i % 14) + ' days</div>'
        + '<b>freelancer_' + i + '</b> <span style="color:#888">4.' + (i % 10) + ' (' + (i * 7 % 300) + ' reviews)</span>'
        + '<p>I have read your project carefully and can deliver a clean, tested result within the time you need. '
        + 'Proposal ' + i + ' covers the design, the build and two rounds of changes.</p></div>');
    }
    document.body.style.margin = '0';
    document.body.innerHTML = cards.join('');
    return [document.documentElement.scrollWidth, document.documentElement.scrollHeight];
})js";

// The samples stay in the order taken; percentile works on its own copy, so printing does not
// reorder them.
struct Row {
    std::string name;
    std::vector<double> ms;
};

// Percentiles pick a real sample by nearest rank, which is coarse for short rows. With 3 samples
// p90 is index 2, the slowest; with 10 the median is index 5 and p90 index 8, the second slowest.
void print_table(const std::vector<Row>& rows) {
    fmt::print("{:<52} {:>7} {:>10} {:>10}\n", "operation", "samples", "median ms", "p90 ms");
    for (const auto& row : rows) {
        fmt::print("{:<52} {:>7} {:>10.2f} {:>10.2f}\n", row.name, row.ms.size(), bench::percentile(row.ms, 50),
                   bench::percentile(row.ms, 90));
    }
}

// The operation must block until its work is done, as runner.run does; merely creating a task
// would time nothing. An exception passes through and leaves no sample.
template <class Op>
double time_ms(Op&& op) {
    const auto start = std::chrono::steady_clock::now();
    op();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The same callable runs for each sample, so state it captures by reference carries over from one
// sample to the next; the confirm() row relies on that.
template <class Op>
Row repeat(std::string name, int samples, Op op) {
    Row row{std::move(name), {}};
    for (int i = 0; i < samples; ++i) row.ms.push_back(time_ms(op));
    return row;
}

// For example, 2 s and 500000 us give 2.5.
double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// User plus system time of all threads in this process since it started; child processes are not
// included, so callers subtract two readings to get the cost of one step.
double own_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Starts a new peak RSS measure (VmHWM) for this process; false where the kernel refuses.
bool reset_peak_rss() {
    std::ofstream clear_refs("/proc/self/clear_refs");
    clear_refs << "5";
    // The write sits in the stream's buffer until here, so a refusal by the kernel shows only
    // after the close. Testing the stream earlier could report success for a reset that did not
    // happen.
    clear_refs.close();
    return static_cast<bool>(clear_refs);
}

// The two CPU vectors get one entry per capture, in step with the samples in time. peak_rss_mb
// describes the captures only when peak_measured is true.
struct TallCapture {
    std::string size;
    Row time{"full-page screenshot of the tall page to a file", {}};
    std::vector<double> own_cpu_s;
    std::vector<double> firefox_cpu_s;
    double peak_rss_mb = 0;
    bool peak_measured = false;
    std::uintmax_t file_bytes = 0;
};

}  // namespace

int main() {
    bench::StandinProcess site;  // forked before any thread of ours starts
    const auto project_url = site.base_url() + "/projects/7";
    const auto scratch = fs::temp_directory_path() / fmt::format("ostrelle-driver-bench-{}", ::getpid());
    // A directory left by an earlier process with the same id would make the fresh profiles not
    // fresh.
    fs::remove_all(scratch);
    const auto profile = scratch / "profile";

    testing::LoopRunner runner;
    auto driver = runner.run(Driver::start());
    // Returns only after the first page has answered a script, so a timed launch includes the wait
    // until the browser is usable. The context must already have a page, since front() is taken
    // unchecked.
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
        // Declared outside the timed lambda so that the browser outlives it; otherwise its
        // teardown would count as launch time.
        std::unique_ptr<Browser> context;
        fresh.ms.push_back(time_ms([&] { context = launch(dir); }));
        runner.run(context->close());
    }
    rows.push_back(std::move(fresh));

    runner.run(launch(profile)->close());  // creates the profile that the reused launches start from
    Row reused{"launch, reused profile, to first usable page", {}};
    Row closing{"close (Firefox has exited)", {}};
    for (int i = 0; i < REUSED_LAUNCHES; ++i) {
        std::unique_ptr<Browser> context;
        reused.ms.push_back(time_ms([&] { context = launch(profile); }));
        closing.ms.push_back(time_ms([&] { runner.run(context->close()); }));
    }
    rows.push_back(std::move(reused));
    rows.push_back(std::move(closing));

    // Not timed; this context stays open until after the tall captures.
    auto context = launch(profile);
    auto page = context->pages().front();
    // The last navigation leaves the project page loaded for the lookups that follow.
    rows.push_back(repeat("navigation to the project page (go_to, after load)", NAVIGATIONS,
                          [&] { runner.run(page->go_to(project_url, 30s)); }));
    rows.push_back(repeat("selector wait that hits (element present)", ROUND_TRIPS,
                          [&] { runner.run(page->wait_for_selector("#bidAmount", 5s)); }));
    rows.push_back(repeat("immediate query", ROUND_TRIPS,
                          [&] { runner.run(page->query_selector("form.bid-form button[type=submit]")); }));
    // One handle serves the visibility and click rows, so those leave out the lookup; the row
    // "query + click" repeats it for each sample.
    const auto amount = runner.run(page->wait_for_selector("#bidAmount", 5s));
    rows.push_back(repeat("visibility test", ROUND_TRIPS, [&] { runner.run(amount.is_visible()); }));
    rows.push_back(repeat("click", ROUND_TRIPS, [&] { runner.run(amount.click()); }));
    rows.push_back(repeat("query + click", ROUND_TRIPS, [&] {
        const auto found = runner.run(page->query_selector("#bidAmount"));
        runner.run(found->click());
    }));
    const auto description = runner.run(page->wait_for_selector("#bidDescription", 5s));
    const std::string text(FILL_LENGTH, 'x');
    rows.push_back(repeat(fmt::format("fill of {} characters", FILL_LENGTH), FILLS,
                          [&] { runner.run(description.fill(text)); }));
    rows.push_back(repeat("evaluate round trip", ROUND_TRIPS, [&] { runner.run(page->evaluate("1 + 1")); }));
    const auto shot = scratch / "page.png";
    rows.push_back(repeat("full-page screenshot to a file", SCREENSHOTS, [&] { runner.run(page->screenshot(shot)); }));
    // Each screenshot overwrites the same file, so this is the size of the last one.
    const auto shot_bytes = fs::file_size(shot);

    // Must be registered before the first click on the button. The handler only spawns accept() on
    // the runner's loop and returns, because main is itself blocked in runner.run on that loop
    // while the dialog is open.
    context->on_dialog([&runner](std::shared_ptr<Dialog> dialog) {
        asio::co_spawn(runner.io(), dialog->accept(), asio::detached);
    });
    runner.run(page->evaluate_in_page_realm(std::string(CONFIRM_BUTTON_SCRIPT)));
    const auto asker = runner.run(page->wait_for_selector("#asker", 5s));
    // Starts at 0 like the counter in the button's script, and both rise by one per click.
    int answers = 0;
    rows.push_back(repeat("click -> confirm() -> accepted, page script resumed", CONFIRMS, [&] {
        runner.run(asker.click());
        // Sample 1 waits for data-answers="1", sample 50 for "50". As the number is new each time,
        // the mark left by an earlier click cannot satisfy the wait.
        runner.run(page->wait_for_selector(fmt::format("#asker[data-answers=\"{}\"]", ++answers), 5s));
    }));
    // The figures of the operations above, before the tall captures add theirs.
    const double peak_before_tall_mb = bench::proc_status_kib("VmHWM") / 1024.0;
    // Taken before the tall page is built, so the CPU time printed first covers the process from
    // its start up to this point.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);

    TallCapture tall;
    // The script returns width and height. With border-box sizing, padding and border stay inside
    // each card's 160 px, so 1000 cards make 160,000 px.
    const auto size = runner.run(page->evaluate(std::string(TALL_PAGE_SCRIPT))).as_array();
    tall.size = fmt::format("{} x {} px", size.at(0).to_number<int>(), size.at(1).to_number<int>());
    rows.push_back(repeat("1000 cards' texts read in one evaluate", CARD_READS,
                          [&] { runner.run(page->evaluate(std::string(READ_CARDS_SCRIPT))); }));
    const auto tall_shot = scratch / "tall.png";
    // Done after the card reads, so that their peak does not count towards the captures.
    tall.peak_measured = reset_peak_rss();
    for (int i = 0; i < TALL_SCREENSHOTS; ++i) {
        // Both CPU readings are taken outside the timed call, so the time spent getting them does
        // not lengthen the sample.
        const double own_before = own_cpu_seconds();
        const double firefox_before = testing::group_cpu_seconds(context->browser_pid());
        tall.time.ms.push_back(time_ms([&] { runner.run(page->screenshot(tall_shot)); }));
        tall.own_cpu_s.push_back(own_cpu_seconds() - own_before);
        tall.firefox_cpu_s.push_back(testing::group_cpu_seconds(context->browser_pid()) - firefox_before);
    }
    // VmHWM is in KiB, so 204800 becomes 200.0. It is read before the browser is closed, to leave
    // the shutdown out.
    tall.peak_rss_mb = bench::proc_status_kib("VmHWM") / 1024.0;
    tall.file_bytes = fs::file_size(tall_shot);
    // Firefox has to be gone before the scratch directory, which holds its profile, is deleted.
    runner.run(context->close());

    fmt::print("Browser driver on headless Firefox ESR, page {}\n\n", project_url);
    print_table(rows);
    fmt::print("\nscreenshot file: {} bytes\n", shot_bytes);
    fmt::print("driver's own process (Firefox and the stand-in not counted):\n");
    fmt::print("  peak RSS (VmHWM)  {:.1f} MB\n", peak_before_tall_mb);
    fmt::print("  CPU time          {:.2f} s (user {:.2f} s, system {:.2f} s)\n",
               seconds(usage.ru_utime) + seconds(usage.ru_stime), seconds(usage.ru_utime), seconds(usage.ru_stime));

    fmt::print("\nTall page ({}, {} captures):\n", tall.size, TALL_SCREENSHOTS);
    print_table({tall.time});
    fmt::print("screenshot file: {} bytes\n", tall.file_bytes);
    fmt::print("  driver's CPU per capture   median {:.2f} s\n", bench::percentile(tall.own_cpu_s, 50));
    fmt::print("  Firefox's CPU per capture  median {:.2f} s (all its processes)\n", bench::percentile(tall.firefox_cpu_s, 50));
    // Without the reset, the value would be the peak of the whole run and not that of the
    // captures.
    if (tall.peak_measured) {
        fmt::print("  driver's peak RSS during the tall captures  {:.1f} MB\n", tall.peak_rss_mb);
    } else {
        fmt::print("  driver's peak RSS during the tall captures  not measured (/proc/self/clear_refs refused)\n");
    }
    fs::remove_all(scratch);
}
