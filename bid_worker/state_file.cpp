// The worker's state file.
#include "bid_worker/state_file.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "runtime/log.hpp"

namespace ostrelle::bid_worker {

StateFile::StateFile(std::filesystem::path directory) : directory_(std::move(directory)) {}

void StateFile::set(std::string_view state) {
    if (directory_.empty()) return;
    const auto path = directory_ / STATE_FILE_NAME;
    // The new text goes to "worker_state.new" in the same directory, so the rename stays within
    // one file system and can replace the old file in one step.
    auto temporary = path;
    temporary += ".new";
    std::error_code error;
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << state << '\n';
        // Without the flush a failed write could stay hidden in the buffer until the stream
        // closes, after the test below.
        out.flush();
        if (!out) error = std::error_code(errno, std::generic_category());
    }
    if (!error) std::filesystem::rename(temporary, path, error);
    if (!error) return;
    const auto text = fmt::format("Cannot write the state file {}: {}", path.string(), error.message());
    if (text != last_error_) log::get_logger("bidder").warning("{}", text);
    last_error_ = text;
}

std::optional<std::string> read_state_file(const std::filesystem::path& directory) {
    std::ifstream in(directory / STATE_FILE_NAME);
    std::string state;
    // An empty file also gives nullopt, since getline finds nothing to read. The line end is not
    // part of the result.
    if (!in || !std::getline(in, state)) return std::nullopt;
    return state;
}

}  // namespace ostrelle::bid_worker
