// The library's version record.
#include "shared/settings/version.hpp"

namespace ostrelle::shared {

std::optional<VersionRecord> version_record() {
#ifdef OSTRELLE_SHARED_WITHOUT_VERSION_MODULE
    return std::nullopt;
#else
    return VersionRecord{"1.0.11", {1, 0, 11}};
#endif
}

std::string package_version(const std::optional<VersionRecord>& record) {
    return std::string(record ? record->version : FALLBACK_VERSION);
}

}  // namespace ostrelle::shared
