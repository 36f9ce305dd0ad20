// The library's version record.
#include "shared/settings/version.hpp"

namespace ostrelle::shared {

std::optional<VersionRecord> version_record() {
#ifdef OSTRELLE_SHARED_WITHOUT_VERSION_MODULE
    return std::nullopt;
#else
    // The build's version number (the top-level project's).
    return VersionRecord{OSTRELLE_SHARED_VERSION,
                         {OSTRELLE_SHARED_VERSION_MAJOR, OSTRELLE_SHARED_VERSION_MINOR, OSTRELLE_SHARED_VERSION_PATCH}};
#endif
}

std::string package_version(const std::optional<VersionRecord>& record) {
    return std::string(record ? record->version : FALLBACK_VERSION);
}

}  // namespace ostrelle::shared
