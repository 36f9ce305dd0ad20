/*
 * Attaches a handler to the shared logger for as long as a LogCapture lives and stores each record
 * twice, as text and whole. Both lists grow and are cleared together, so one index means the same
 * record in each. The destructor has to detach the handler, or the logger would go on feeding it.
 */
#pragma once
// Collects the records that reach the "bidder" logger as "LEVEL message" lines.
#include <memory>
#include <string>
#include <vector>

#include "runtime/log.hpp"

namespace ostrelle::bid_worker::testing {

class LogCapture {
public:
    LogCapture() : handler_(std::make_shared<Collector>()) {
        log::get_logger("bidder").set_level(log::Level::info);
        log::get_logger("bidder").add_handler(handler_);
    }
    ~LogCapture() { log::get_logger("bidder").remove_handler(handler_); }

    // The reference shows later records too, and clear() empties what it refers to.
    const std::vector<std::string>& lines() const { return handler_->lines; }
    const std::vector<log::Record>& records() const { return handler_->records; }
    void clear() {
        handler_->lines.clear();
        handler_->records.clear();
    }

private:
    struct Collector final : log::Handler {
        std::vector<std::string> lines;
        std::vector<log::Record> records;
        void emit(const log::Record& record) override {
            lines.push_back(std::string(log::level_name(record.level)) + " " + record.message);
            records.push_back(record);
        }
    };
    std::shared_ptr<Collector> handler_;
};

}  // namespace ostrelle::bid_worker::testing
