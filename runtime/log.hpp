#pragma once
// A small logging facility: named loggers in a dotted hierarchy, records that
// travel up to the ancestors' handlers, per-handler thresholds, and a last-resort
// output (bare message, WARNING and above, standard error) while no handler sees
// a record.
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace ostrelle::log {

enum class Level : int { notset = 0, debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

std::string_view level_name(Level level);

struct Record {
    std::string logger;
    Level level = Level::info;
    std::string message;
    std::chrono::system_clock::time_point time;
    // Set when the record reports a failure; handlers print or forward its report.
    std::exception_ptr error;
};

// The failure's own text (what()), as error texts and log lines quote it.
std::string error_message(const std::exception_ptr& error);

// The printable report of a failure: its type and message, then each nested cause.
std::string error_report(const std::exception_ptr& error);

class Handler {
public:
    virtual ~Handler() = default;
    Level threshold = Level::notset;
    virtual void emit(const Record& record) = 0;
};

// Writes "2026-12-15 10:41:19,123 [INFO] name: message" lines, local time, flushed per
// line; a record's failure report follows on the next lines.
class ConsoleHandler final : public Handler {
public:
    explicit ConsoleHandler(std::FILE* out = stdout);
    void emit(const Record& record) override;

private:
    std::FILE* out_;
};

std::string format_console_line(const Record& record);

class Logger {
public:
    Logger(std::string name, Logger* parent);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    const std::string& name() const { return name_; }
    void set_level(Level level) { level_ = level; }
    Level effective_level() const;
    bool enabled_for(Level level) const;
    void add_handler(std::shared_ptr<Handler> handler);
    void remove_handler(const std::shared_ptr<Handler>& handler);

    void log(Level level, std::string message, std::exception_ptr error = nullptr);
    void debug(std::string message) { log(Level::debug, std::move(message)); }
    void info(std::string message) { log(Level::info, std::move(message)); }
    void warning(std::string message) { log(Level::warning, std::move(message)); }
    void error(std::string message, std::exception_ptr error = nullptr) {
        log(Level::error, std::move(message), std::move(error));
    }

    template <class... Args>
    void info(fmt::format_string<Args...> f, Args&&... args) {
        if (enabled_for(Level::info)) info(fmt::format(f, std::forward<Args>(args)...));
    }
    template <class... Args>
    void warning(fmt::format_string<Args...> f, Args&&... args) {
        if (enabled_for(Level::warning)) warning(fmt::format(f, std::forward<Args>(args)...));
    }
    template <class... Args>
    void error(fmt::format_string<Args...> f, Args&&... args) {
        if (enabled_for(Level::error)) error(fmt::format(f, std::forward<Args>(args)...));
    }

private:
    std::string name_;
    Logger* parent_;
    Level level_ = Level::notset;
    std::vector<std::shared_ptr<Handler>> handlers_;
};

// The root logger ("") starts at WARNING, so INFO records are dropped until set-up.
Logger& root();
// One logger per name for the life of the process; parents are made on the way.
Logger& get_logger(std::string_view name);

// Observers see every record that a logger lets through, whatever the handlers;
// telemetry turns records into breadcrumbs and events this way.
using Observer = std::function<void(const Record&)>;
int add_observer(Observer observer);
void remove_observer(int id);

// The console set-up of the worker: every logger's INFO and above to standard output.
// The operators' command passes standard error, keeping standard output for its results.
void setup_console(Level threshold = Level::info, std::FILE* out = stdout);

}  // namespace ostrelle::log
