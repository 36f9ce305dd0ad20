#pragma once
// Runs the bid_worker executable (or another of ours, such as bid_worker_tool) as a
// process of its own, from a copy in a fresh directory (so its browser profile and
// screenshots are the test's own), with a given environment; reads its standard output
// and error as they grow. Other programs can be put beside it and run there to their end.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ostrelle::e2e {

class WorkerProcess {
public:
    // Copies the executable (bid_worker by default) into a new directory under the
    // system's temp directory.
    WorkerProcess();
    explicit WorkerProcess(const std::filesystem::path& executable);
    ~WorkerProcess();
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    // Starts it with exactly these variables (plus PATH and HOME) and these arguments;
    // again after it ended, for a start on what the last run left.
    void start(const std::map<std::string, std::string>& environment, const std::vector<std::string>& args = {});
    // The same with another program of the directory standing in for it (one that execs
    // it, say), given by its path.
    void start_program(const std::map<std::string, std::string>& environment, const std::string& program,
                       const std::vector<std::string>& arguments);
    // The same, with standard output on a pipe that the test reads and may close, as
    // `bid_worker | tee log` loses its reader when tee ends. output() then gives what
    // was read from the pipe.
    void start_with_output_pipe(const std::map<std::string, std::string>& environment,
                                const std::vector<std::string>& args = {});
    // Reads the pipe until its text contains text; false on time-out or end of output.
    bool read_output_pipe_until(const std::string& text, std::chrono::milliseconds timeout);
    void close_output_pipe();

    // Console lines with the time and level cut off: "[INFO] bidder: Worker started...".
    std::vector<std::string> output_lines() const;
    std::string output() const;
    std::string errors() const;

    // Waits until a line of standard output contains text; false on time-out.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const;
    // Waits for the process to end; its exit status, or nullopt on time-out.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
    void send_signal(int signal_number) const;

    const std::filesystem::path& directory() const { return directory_; }
    pid_t pid() const { return pid_; }

    // Copies another executable into the directory, beside bid_worker.
    void add_program(const std::filesystem::path& executable);
    struct Finished {
        int status = -1;  // exit status, or 128 + signal; -1 when it did not end in time
        std::string output;
        std::string errors;
    };
    // Runs a program (of the directory, or by its absolute path) with arguments and
    // variables (plus PATH and HOME) until it ends; killed after the time-out.
    Finished run(const std::string& program, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& environment, std::chrono::milliseconds timeout) const;

private:

    std::filesystem::path directory_;
    std::filesystem::path program_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    int output_pipe_ = -1;
    std::optional<std::string> piped_output_;
};

// Short pauses after each record and between poll ticks, for tests that run whole cycles;
// the browser keeps its own timings.
inline const std::string SHORT_CYCLE_MEMBERS =
    R"("record_pause_ms": 100, "poll_tick_ms": 100, "heartbeat_interval_ms": 500)";
inline const std::string SHORT_CYCLE_TIMINGS = "{" + SHORT_CYCLE_MEMBERS + "}";

// The browser's pauses and its waits for what may not come (pop-ups, the later entries
// of a selector list), as short as the browser tests have them; its navigation and idle
// time-outs stay. A member of an OSTRELLE_TEST_TIMINGS object, on one line, as an
// environment file needs it.
inline const std::string QUICK_BROWSER_TIMINGS =
    R"("browser": {"cascade_wait_ms": 300, "popup_wait_ms": 150, "popup_pause_ms": 50, "after_open_pause_ms": 50, )"
    R"("sponsored_scroll_pause_ms": 50, "sponsored_click_pause_ms": 50, "before_prefill_shot_pause_ms": 50, )"
    R"("after_submit_pause_ms": 1000, "payment_pause_ms": 100, "chat_open_pause_ms": 100, )"
    R"("message_fill_pause_ms": 50, "message_sent_pause_ms": 100, "bids_tab_pause_ms": 50, "scroll_pause_ms": 20})";

// The same as a whole OSTRELLE_TEST_TIMINGS object, the cycle's own timings unchanged.
inline const std::string QUICK_BROWSER_ONLY_TIMINGS = "{" + QUICK_BROWSER_TIMINGS + "}";

// Both: for whole cycles whose case is not about the browser's pace.
inline const std::string SHORT_CYCLE_QUICK_BROWSER_TIMINGS =
    "{" + SHORT_CYCLE_MEMBERS + ", " + QUICK_BROWSER_TIMINGS + "}";

// The message part of a console line: what follows "] logger: ".
std::string message_of(const std::string& line);

// When the line was logged, from its stamp ("2024-05-01 12:00:00,123", local time, cut
// to the millisecond); nullopt for a line without one.
std::optional<std::chrono::system_clock::time_point> time_of(const std::string& line);

}  // namespace ostrelle::e2e
