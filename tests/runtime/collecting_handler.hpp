#pragma once
// A log handler that keeps every record it is given, for tests that look at what was
// logged.
#include <vector>

#include "runtime/log.hpp"

namespace ostrelle::log_testing {

class CollectingHandler final : public log::Handler {
public:
    std::vector<log::Record> records;
    void emit(const log::Record& record) override { records.push_back(record); }
};

}  // namespace ostrelle::log_testing
