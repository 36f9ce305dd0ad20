#pragma once
// The library's version record. A build can leave the record out
// (-DOSTRELLE_SHARED_VERSION_MODULE=OFF); the package then calls itself "0.1.0".
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace ostrelle::shared {

struct VersionRecord {
    std::string_view version;
    std::array<int, 3> version_tuple;
};

// The version text used when the build carries no version record.
inline constexpr std::string_view FALLBACK_VERSION = "0.1.0";

// The compiled-in record, or nullopt when the build left it out.
std::optional<VersionRecord> version_record();

// The package's version text: the record's text, else FALLBACK_VERSION.
std::string package_version(const std::optional<VersionRecord>& record = version_record());

}  // namespace ostrelle::shared
