// Writes the report page; every text from the log is escaped.
#include "tool/report_page.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>

#include <fmt/format.h>

#include "runtime/text.hpp"

namespace ostrelle::tool {

namespace {

using text::escape_html;

// Builds the whole report page as one string and opens no file itself. render_report_page calls
// one builder per section and sets the results into the page's frame; the builders read the
// timeline, and those for logins and items also ask image_source for each screenshot. The counts
// table and the chart both walk OUTCOMES, which gives them the same order. Free text from the log
// passes through escape_html where it enters the HTML, and a new column has to do the same.
const char* STYLE = R"(
body { font: 14px/1.4 "DejaVu Sans", sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.4em; } h2 { font-size: 1.15em; margin-top: 1.6em; }
table { border-collapse: collapse; }
th, td { border: 1px solid #ccc; padding: 3px 7px; text-align: left; vertical-align: top; }
th { background: #f2f2f2; }
td.number { text-align: right; }
.placed, .sent { color: #2e7d32; } .failed { color: #c62828; } .error { color: #ef6c00; } .unfinished { color: #757575; }
td.outcome { font-weight: bold; }
td.error-text { max-width: 28em; white-space: pre-wrap; word-break: break-word; }
img.thumb { width: 120px; height: 90px; object-fit: cover; object-position: top; border: 1px solid #bbb; margin: 0 4px 4px 0; }
span.missing { color: #c62828; font-size: 0.85em; }
svg text { font: 11px "DejaVu Sans", sans-serif; fill: #333; }
)";

// Needs an entry for every name in OUTCOMES: hour_plot reads it with at(), and its legend looks up
// each outcome, so a missing colour would throw for any timeline with bids or messages.
const std::map<std::string, std::string> COLOURS = {
    {"placed", "#2e7d32"}, {"sent", "#1565c0"}, {"failed", "#c62828"}, {"error", "#ef6c00"}, {"unfinished", "#9e9e9e"},
};

// 59.94 gives "59.9 s" and 125.7 gives "2 min 5 s", the fraction dropped. An unknown duration
// leaves the cell empty.
std::string duration_text(const std::optional<double>& seconds) {
    if (!seconds) return "";
    if (*seconds < 60) return fmt::format("{:.1f} s", *seconds);
    const auto whole = static_cast<long long>(*seconds);
    return fmt::format("{} min {} s", whole / 60, whole % 60);
}

std::string counts_section(const Timeline& timeline) {
    const auto counts = outcome_counts(timeline);
    std::string rows;
    // Both rows are written even when a kind never occurred, so the table keeps its shape.
    for (const auto* kind : {"bid", "message"}) {
        std::string cells;
        int total = 0;
        const auto found = counts.find(kind);
        for (const auto* outcome : OUTCOMES) {
            // A missing kind or outcome counts as 0; at() alone would throw. The total adds up the
            // cells shown, so an outcome outside OUTCOMES would not be in it.
            const int count = found == counts.end() || !found->second.contains(outcome) ? 0 : found->second.at(outcome);
            total += count;
            cells += fmt::format(R"(<td class="number" data-outcome="{}">{}</td>)", outcome, count);
        }
        rows += fmt::format(R"(<tr data-kind="{}"><td>{}s</td>{}<td class="number" data-outcome="total">{}</td></tr>)",
                            kind, kind, cells, total);
    }
    std::string head;
    // Walks OUTCOMES as the rows do, which is what keeps each heading above its own column.
    for (const auto* outcome : OUTCOMES) head += fmt::format(R"(<th class="{0}">{0}</th>)", outcome);
    return fmt::format(R"(<section id="counts"><h2>Outcomes</h2><table><tr><th></th>{}<th>total</th></tr>{}</table></section>)",
                       head, rows);
}

// Draws one stacked bar per entry, scaled so that the busiest hour is about 160 pixels high. Bars
// stand side by side by entry and not by time, so an hour without an entry leaves no gap.
std::string hour_plot(const Timeline& timeline) {
    const auto hours = outcomes_per_hour(timeline);
    if (hours.empty()) return R"(<section id="per-hour"><h2>Outcomes per hour</h2><p>No bids or messages.</p></section>)";
    // Starts at 1 because the heights below are divided by it.
    int highest = 1;
    for (const auto& [hour, counts] : hours) {
        int sum = 0;
        for (const auto& [outcome, count] : counts) sum += count;
        highest = std::max(highest, sum);
    }
    constexpr int bar = 28, gap = 10, plot_height = 160, left = 40, top = 10, label_space = 44;
    // Three hours give 40 + 3 * 38 + 10 = 164 pixels.
    const int width = left + static_cast<int>(hours.size()) * (bar + gap) + gap;
    std::string shapes;
    // Horizontal guides at the top count and half of it.
    for (const int value : {highest, highest / 2, 0}) {
        // SVG counts y downwards, so larger values get smaller y. With a highest of 5 the guides
        // stand for 5, 2 and 0 and lie at 10, 106 and 170. With a highest of 1, the half is 0 and
        // the base line is drawn twice.
        const int y = top + plot_height - value * plot_height / highest;
        shapes += fmt::format(R"(<line x1="{0}" x2="{1}" y1="{2}" y2="{2}" stroke="#ddd"/><text x="{3}" y="{4}" text-anchor="end">{5}</text>)",
                              left, width, y, left - 6, y + 4, value);
    }
    int x = left + gap;
    std::string previous_day;
    for (const auto& [hour, counts] : hours) {
        // Every bar starts on the base line; y then climbs with each outcome stacked on it.
        int y = top + plot_height;
        for (const auto* outcome : OUTCOMES) {
            const auto found = counts.find(outcome);
            if (found == counts.end() || found->second == 0) continue;
            // Multiplied before dividing, as 1 / 3 would already be 0. Rounding down makes counts
            // of 1 and 2 out of 3 come to 53 + 106 = 159, so a full stack can end a little short
            // of 160 but cannot pass it.
            const int height = found->second * plot_height / highest;
            // A rectangle is placed by its top edge, so y moves up before the drawing; the next
            // outcome then sits on this one.
            y -= height;
            shapes += fmt::format(
                R"(<rect class="bar" data-hour="{0}" data-outcome="{1}" data-count="{2}" x="{3}" y="{4}" width="{5}" height="{6}" fill="{7}"><title>{0}:00 {1}: {2}</title></rect>)",
                escape_html(hour), outcome, found->second, x, y, bar, height, COLOURS.at(outcome));
        }
        // Relies on keys of the form YYYY-MM-DD HH: the first ten characters are the day, and the
        // hour starts at the twelfth. A key shorter than eleven characters would make substr(11)
        // throw.
        const auto day = hour.substr(0, 10);
        shapes += fmt::format(R"(<text x="{}" y="{}" text-anchor="middle">{}h</text>)", x + bar / 2,
                              top + plot_height + 16, escape_html(hour.substr(11)));
        // The day is wider than a bar, so it is written just under the first bar of each new day.
        if (day != previous_day) {
            shapes += fmt::format(R"(<text x="{}" y="{}">{}</text>)", x, top + plot_height + 32, escape_html(day));
            previous_day = day;
        }
        x += bar + gap;
    }
    std::string legend;
    int legend_x = left;
    for (const auto* outcome : OUTCOMES) {
        legend += fmt::format(R"(<rect x="{}" y="{}" width="10" height="10" fill="{}"/><text x="{}" y="{}">{}</text>)",
                              legend_x, top + plot_height + label_space - 2, COLOURS.at(outcome), legend_x + 14,
                              top + plot_height + label_space + 7, outcome);
        legend_x += 90;
    }
    // A short run has a chart narrower than its legend: one hour takes 88 pixels, while each
    // legend entry alone advances by 90. Taking the larger keeps the legend from being cut off.
    const int svg_width = std::max(width, legend_x);
    // The height comes to 10 + 160 + 44 + 16 = 230, which leaves room below the legend's text line
    // at 221.
    return fmt::format(
        R"(<section id="per-hour"><h2>Outcomes per hour</h2><svg xmlns="http://www.w3.org/2000/svg" width="{}" height="{}" role="img" aria-label="outcomes per hour">{}{}</svg></section>)",
        svg_width, top + plot_height + label_space + 16, shapes, legend);
}

std::string runs_section(const Timeline& timeline) {
    std::string rows;
    for (const auto& run : timeline.runs) {
        rows += fmt::format(R"(<tr class="run"><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td class="stop">{}</td></tr>)",
                            escape_html(run.started), escape_html(run.start), escape_html(run.polling_since),
                            escape_html(run.ended), escape_html(run.stop));
    }
    return fmt::format(
        R"(<section id="runs"><h2>Starts and stops</h2><table><tr><th>first line</th><th>start</th><th>polling since</th><th>last line</th><th>stop</th></tr>{}</table></section>)",
        rows);
}

// Gives each screenshot, in the order logged, one of three forms: the name marked missing, an
// embedded image, or an image linked to its file.
std::string thumbnails(const std::vector<std::string>& shots, const ImageSource& image_source) {
    std::string html;
    for (const auto& shot : shots) {
        const auto name = escape_html(std::filesystem::path(shot).filename().string());
        // Asked once and kept, because the source may count its calls, as the report command's
        // does.
        const auto source = image_source(shot);
        if (!source) {
            html += fmt::format(R"(<span class="missing">{} (missing)</span> )", name);
        } else if (source->starts_with("data:")) {
            // No link around an embedded image: its href would repeat the whole encoded picture.
            html += fmt::format(R"(<img class="thumb" src="{}" alt="{}" title="{}">)", *source, name, name);
        } else {
            html += fmt::format(R"(<a href="{0}"><img class="thumb" src="{0}" alt="{1}" title="{1}"></a>)",
                                escape_html(*source), name);
        }
    }
    return html;
}

// The kind of an event goes only into the row's data-kind attribute; the visible columns are time,
// outcome, text and screenshots.
std::string logins_section(const Timeline& timeline, const ImageSource& image_source) {
    std::string rows;
    for (const auto& event : timeline.logins) {
        rows += fmt::format(R"(<tr class="login" data-kind="{}"><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>)",
                            escape_html(event.kind), escape_html(event.time), escape_html(event.outcome),
                            escape_html(event.text), thumbnails(event.screenshots, image_source));
    }
    return fmt::format(
        R"(<section id="logins"><h2>Login checks, re-logins and cycle errors</h2><table><tr><th>time</th><th>what</th><th>line</th><th>screenshots</th></tr>{}</table></section>)",
        rows);
}

std::string items_section(const Timeline& timeline, const ImageSource& image_source) {
    std::string rows;
    for (const auto& item : timeline.items) {
        // The owner is added only to the text shown. The row's data-outcome and the cell's class
        // keep the bare outcome, because the style rules match on it: the cell may read "placed,
        // owner 42" and still has the class placed.
        const auto outcome = item.owner_id.empty() ? item.outcome : item.outcome + ", owner " + item.owner_id;
        // The placeholders are numbered because kind, project and outcome each appear more than
        // once; a new argument belongs at the end, or the numbers after it shift.
        rows += fmt::format(
            R"(<tr class="item" data-kind="{0}" data-project="{1}" data-outcome="{2}"><td>{3}</td><td>{0}</td><td>{1}</td><td>{4}</td><td class="number">{5}</td><td class="outcome {2}">{6}</td><td class="error-text">{7}</td><td class="number">{8}</td><td class="shots">{9}</td></tr>)",
            item.kind, escape_html(item.project), item.outcome, escape_html(item.started), escape_html(item.title),
            escape_html(item.amount), escape_html(outcome), escape_html(item.error),
            duration_text(item.duration_seconds), thumbnails(item.screenshots, image_source));
    }
    return fmt::format(
        R"(<section id="timeline"><h2>Bids and messages</h2><table><tr><th>started</th><th>kind</th><th>project</th><th>title</th><th>amount</th><th>outcome</th><th>error</th><th>duration</th><th>screenshots</th></tr>{}</table></section>)",
        rows);
}

}  // namespace

std::string render_report_page(const Timeline& timeline, const std::string& log_name, const ImageSource& image_source) {
    // With no first time the sentence says so, and the sections are still built, with empty
    // tables.
    const auto period = timeline.first_time.empty()
                            ? std::string("The log holds no console lines of the worker.")
                            : fmt::format("From {} to {}, the worker's local time.", escape_html(timeline.first_time),
                                          escape_html(timeline.last_time));
    // STYLE is passed as an argument, so its braces need no doubling as they would in the format
    // text. C++ leaves the order of the calls below open, so image_source must not depend on
    // logins being asked for before items.
    return fmt::format(R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Bid worker run: {0}</title><style>{1}</style></head>
<body><h1>Bid worker run: {0}</h1><p class="period">{2}</p>
{3}
{4}
{5}
{6}
{7}
</body></html>
)",
                       escape_html(log_name), STYLE, period, counts_section(timeline), hour_plot(timeline),
                       runs_section(timeline), logins_section(timeline, image_source),
                       items_section(timeline, image_source));
}

}  // namespace ostrelle::tool
