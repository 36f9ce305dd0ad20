// Event, trace and span ids and time stamps in Sentry's forms.
#include "shared/telemetry/ids.hpp"

#include <ctime>
#include <random>

#include <fmt/format.h>

namespace ostrelle::shared::sentry {

namespace {

// Makes random hexadecimal ids, a random fraction and time stamps as text or number. The random
// functions share one engine per thread, seeded on the thread's first use, so they need no lock.
// The time functions keep no state and work in whole microseconds.
std::mt19937_64& generator() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return engine;
}

}  // namespace

std::string new_uuid_hex() {
    auto& engine = generator();
    std::uint64_t high = engine();
    std::uint64_t low = engine();
    // Version 4, variant 10xx: random ids as the server expects them.
    high = (high & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
    // Clears the top two bits and sets them to 10, so the 17th digit is 8, 9, a or b.
    low = (low & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
    // Padding with zeros keeps each half at 16 digits even when its leading bits are zero.
    return fmt::format("{:016x}{:016x}", high, low);
}

std::string new_span_id() { return fmt::format("{:016x}", generator()()); }

double random_unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(generator()); }

std::string rfc3339(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
    // 1735787045678901 microseconds split into 1735787045 seconds, which is 2025-01-02 03:04:05
    // UTC, and the fraction 678901.
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(micros % 1000000));
}

double unix_seconds(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    return static_cast<double>(duration_cast<microseconds>(time.time_since_epoch()).count()) / 1e6;
}

}  // namespace ostrelle::shared::sentry
