#include "bid_worker/timings.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

namespace ostrelle::bid_worker {

namespace json = boost::json;

namespace {

long long whole_number(const json::value& value, std::string_view key) {
    if (const auto* i = value.if_int64(); i && *i >= 0) return *i;
    if (const auto* u = value.if_uint64()) return static_cast<long long>(*u);
    throw std::invalid_argument(
        fmt::format("{}: \"{}\" must be a non-negative whole number", TEST_TIMINGS_VARIABLE, key));
}

}  // namespace

WorkerTimings timings_from_json(std::string_view json_text) {
    json::value parsed;
    try {
        parsed = json::parse(json_text);
    } catch (const std::exception& e) {
        throw std::invalid_argument(fmt::format("{} is not valid JSON: {}", TEST_TIMINGS_VARIABLE, e.what()));
    }
    const auto* object = parsed.if_object();
    if (!object) throw std::invalid_argument(fmt::format("{} must be a JSON object", TEST_TIMINGS_VARIABLE));

    WorkerTimings timings;
    const struct {
        std::string_view key;
        milliseconds WorkerTimings::*field;
    } durations[] = {
        {"login_page_timeout_ms", &WorkerTimings::login_page_timeout},
        {"login_gate_interval_ms", &WorkerTimings::login_gate_interval},
        {"session_save_wait_ms", &WorkerTimings::session_save_wait},
        {"record_pause_ms", &WorkerTimings::record_pause},
        {"poll_tick_ms", &WorkerTimings::poll_tick},
        {"heartbeat_interval_ms", &WorkerTimings::heartbeat_interval},
        {"heartbeat_timeout_ms", &WorkerTimings::heartbeat_timeout},
        {"queue_call_timeout_ms", &WorkerTimings::queue_call_timeout},
        {"improve_timeout_ms", &WorkerTimings::improve_timeout},
        {"telemetry_flush_timeout_ms", &WorkerTimings::telemetry_flush_timeout},
        {"loop_drain_timeout_ms", &WorkerTimings::loop_drain_timeout},
    };
    for (const auto& [key, value] : *object) {
        if (key == "login_gate_tries") {
            timings.login_gate_tries = static_cast<int>(whole_number(value, key));
            continue;
        }
        bool known = false;
        for (const auto& d : durations) {
            if (d.key == std::string_view(key)) {
                timings.*d.field = milliseconds(whole_number(value, key));
                known = true;
            }
        }
        if (!known) throw std::invalid_argument(fmt::format("{}: unknown key \"{}\"", TEST_TIMINGS_VARIABLE, std::string_view(key)));
    }
    return timings;
}

WorkerTimings load_worker_timings() {
    const char* value = std::getenv(std::string(TEST_TIMINGS_VARIABLE).c_str());
    return value ? timings_from_json(value) : WorkerTimings{};
}

}  // namespace ostrelle::bid_worker
