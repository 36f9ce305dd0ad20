// The logging facility: loggers, records, handlers, the console format.
#include "runtime/log.hpp"

#include <cxxabi.h>
#include <stdio_ext.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <typeinfo>

namespace ostrelle::log {

// Carries log records from named loggers to observers and handlers and formats them for a console.
// Logger::log drops a record below the effective level, shows the rest to the observers, then
// walks from the logger up through its parents and offers the record to the handlers on the way.
// get_logger builds that chain of parents from dotted names. Root, loggers and observers live in
// one registry for the whole process, created on first use.
std::string_view level_name(Level level) {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warning: return "WARNING";
        case Level::error: return "ERROR";
        case Level::critical: return "CRITICAL";
        case Level::notset: break;
    }
    return "NOTSET";
}

namespace {

std::string demangled_type_name(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so std::free must release it. If it fails,
    // the raw type name is used.
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

void append_report(std::string& out, const std::exception_ptr& error, int depth) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        out += fmt::format("{}{}: {}", depth == 0 ? "" : "\nCaused by: ", demangled_type_name(typeid(e)),
                           e.what());
        try {
            // Does nothing when e carries no nested exception, which ends the recursion. The inner
            // try makes the nested one current, so that current_exception() hands it on.
            std::rethrow_if_nested(e);
        } catch (...) {
            append_report(out, std::current_exception(), depth + 1);
        }
    } catch (...) {
        out += depth == 0 ? "unknown error" : "\nCaused by: unknown error";
    }
}

struct Registry {
    Logger root{"", nullptr};
    // Held by pointer so that a Logger keeps its address: parents and references given out by
    // get_logger point to it.
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
    // Ordered by id, so observers run in the order they were added.
    std::map<int, Observer> observers;
    int next_observer = 1;
    Registry() { root.set_level(Level::warning); }
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

// Gives the outermost message without its causes. error must not be null, whereas error_report
// turns null into empty text.
std::string error_message(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string error_report(const std::exception_ptr& error) {
    std::string out;
    if (error) append_report(out, error, 0);
    return out;
}

ConsoleHandler::ConsoleHandler(std::FILE* out) : out_(out) {}

std::string format_console_line(const Record& record) {
    using namespace std::chrono;
    const auto since_epoch = record.time.time_since_epoch();
    // The part of a second that strftime cannot print; 7 ms comes out as ",007".
    const auto millis = duration_cast<milliseconds>(since_epoch).count() % 1000;
    const std::time_t seconds = system_clock::to_time_t(record.time);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string line = fmt::format("{},{:03d} [{}] {}: {}", stamp, static_cast<int>(millis),
                                   level_name(record.level), record.logger, record.message);
    if (record.error) {
        line += '\n';
        line += error_report(record.error);
    }
    return line;
}

void ConsoleHandler::emit(const Record& record) {
    // Text and newline go out in one write.
    const std::string line = format_console_line(record) + '\n';
    std::fwrite(line.data(), 1, line.size(), out_);
    // A console that cannot take the line (a reader gone from the pipe, a full disk)
    // loses that line only: what stdio still holds of it is dropped rather than coming
    // out later in front of another line.
    if (std::fflush(out_) != 0) {
        __fpurge(out_);
        std::clearerr(out_);
    }
}

Logger::Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}

// The nearest level set on the way up wins: if "a.b" has none and "a" has info, "a.b" logs from
// info.
Level Logger::effective_level() const {
    for (const Logger* l = this; l; l = l->parent_)
        if (l->level_ != Level::notset) return l->level_;
    return Level::notset;
}

bool Logger::enabled_for(Level level) const { return level >= effective_level(); }

void Logger::add_handler(std::shared_ptr<Handler> handler) { handlers_.push_back(std::move(handler)); }

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
    std::erase(handlers_, handler);
}

void Logger::log(Level level, std::string message, std::exception_ptr error) {
    if (!enabled_for(level)) return;
    const Record record{name_, level, std::move(message), std::chrono::system_clock::now(), std::move(error)};
    // Copied first: an observer or handler may add or remove observers while it runs.
    const auto observers = registry().observers;
    // Observers see each enabled record, whatever the handlers' thresholds.
    for (const auto& [id, observer] : observers) observer(record);
    bool handled = false;
    for (const Logger* l = this; l; l = l->parent_) {
        for (const auto& handler : l->handlers_) {
            // Set even if the threshold then refuses the record, so the stderr fallback below is
            // only for chains without a handler.
            handled = true;
            if (level >= handler->threshold) handler->emit(record);
        }
    }
    if (!handled && level >= Level::warning) {
        std::string text = record.message;
        if (record.error) text += "\n" + error_report(record.error);
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
    }
}

Logger& root() { return registry().root; }

Logger& get_logger(std::string_view name) {
    if (name.empty()) return root();
    auto& reg = registry();
    if (auto it = reg.loggers.find(name); it != reg.loggers.end()) return *it->second;
    Logger* parent = &reg.root;
    // Missing ancestors are created first: "net.http.pool" makes "net", then "net.http", then
    // itself.
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos) parent = &get_logger(name.substr(0, dot));
    auto [it, inserted] = reg.loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name), parent));
    return *it->second;
}

int add_observer(Observer observer) {
    auto& reg = registry();
    const int id = reg.next_observer++;
    reg.observers.emplace(id, std::move(observer));
    return id;
}

// An unknown id is ignored. Removed during a log call, an observer may still get that record, as
// the call works on its copy.
void remove_observer(int id) { registry().observers.erase(id); }

// Each call adds another handler, so two calls for the same stream print lines twice. out must
// stay open while the handler is in use.
void setup_console(Level threshold, std::FILE* out) {
    root().set_level(threshold);
    auto handler = std::make_shared<ConsoleHandler>(out);
    // The root level does not bind a logger with a level of its own; this keeps such a logger's
    // debug records off the console too.
    handler->threshold = threshold;
    root().add_handler(std::move(handler));
}

}  // namespace ostrelle::log
