#pragma once
// The worker's state in one small file of its state directory, for a supervisor that
// reads no log and opens no port: a readiness probe, `bid_worker_tool status`.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrelle::bid_worker {

inline constexpr std::string_view STATE_FILE_NAME = "worker_state";

// What the file holds, one of these and a line end.
namespace worker_state {
inline constexpr std::string_view starting = "starting";
inline constexpr std::string_view waiting_for_login = "waiting for log-in";
inline constexpr std::string_view polling = "polling";
inline constexpr std::string_view stopped = "stopped";
// Stopped because nobody logged in within the gate's time: bidding waits for a person.
inline constexpr std::string_view login_timed_out = "stopped: log-in timed out";
}  // namespace worker_state

class StateFile {
public:
    // Without a directory nothing is written.
    explicit StateFile(std::filesystem::path directory);

    // Replaces the file whole (a reader never sees half of it). A failure is logged as
    // one WARNING per distinct error text: bidding goes on without the file.
    void set(std::string_view state);

private:
    std::filesystem::path directory_;
    std::string last_error_;
};

// The state the file in directory names; nullopt when there is no such file.
std::optional<std::string> read_state_file(const std::filesystem::path& directory);

}  // namespace ostrelle::bid_worker
