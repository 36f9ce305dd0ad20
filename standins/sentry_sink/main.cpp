// The Sentry sink as a process, for the demo: takes envelopes on loopback and prints
// one line per item until SIGTERM or SIGINT.
//
//   sentry_sink_standin [--port N] [--project ID] [--key KEY]
//
// The first line on standard output is "dsn http://KEY@127.0.0.1:PORT/ID".
#include <iostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "standins/common/stop_signals.hpp"
#include "standins/sentry_sink/sentry_sink.hpp"

namespace {

using ostrelle::standins::SentryItem;

std::string summary(const SentryItem& item) {
    // Covers payloads that are not JSON, which the envelope parser stores as null, and JSON that
    // is not an object.
    if (!item.payload.is_object()) return item.raw_payload;
    const auto& payload = item.payload.as_object();
    // Gives, for example, "checkout status=ok spans=3". The trace context and its status may be
    // absent and then show as "-", but at() throws if contexts, transaction or spans is missing.
    if (item.type == "transaction") {
        const auto* trace = payload.at("contexts").as_object().if_contains("trace");
        const auto* status = trace ? trace->as_object().if_contains("status") : nullptr;
        return fmt::format("{} status={} spans={}", payload.at("transaction").as_string().c_str(),
                           status ? status->as_string().c_str() : "-", payload.at("spans").as_array().size());
    }
    if (const auto* entry = payload.if_contains("logentry"))
        return std::string(entry->as_object().at("formatted").as_string());
    return std::string(item.raw_payload);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned short port = 0;
    std::string project = "42";
    std::string key = "public";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // A flag given last, without its value, fails the i + 1 test and falls through to the
        // usage text and exit code 2.
        if (arg == "--port" && i + 1 < argc) {
            port = static_cast<unsigned short>(std::stoi(argv[++i]));
        } else if (arg == "--project" && i + 1 < argc) {
            project = argv[++i];
        } else if (arg == "--key" && i + 1 < argc) {
            key = argv[++i];
        } else {
            std::cerr << "usage: sentry_sink_standin [--port N] [--project ID] [--key KEY]\n";
            return 2;
        }
    }
    ostrelle::standins::StopSignals stop_signals;

    ostrelle::standins::SentrySink sink(project, key);
    sink.start(port);
    // Read after start(), so that it describes the running sink; endl flushes, so a process
    // reading through a pipe gets the line at once.
    std::cout << "dsn " << sink.dsn() << std::endl;
    std::size_t printed = 0;
    do {
        // printed is both the number of items shown and the index of the next one. With three
        // items the loop asks for 0, 1, 2 and 3, gets nothing for 3, and resumes there after
        // waiting up to 200 ms for a stop signal.
        while (auto item = sink.wait_for_item(printed, std::chrono::milliseconds(0))) {
            std::cout << item->type << ": " << summary(*item) << std::endl;
            ++printed;
        }
    } while (!stop_signals.wait_for(std::chrono::milliseconds(200)));
    sink.stop();
    return 0;
}
