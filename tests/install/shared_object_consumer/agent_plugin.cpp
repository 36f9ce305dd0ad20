// A shared object holding the shared library's client.
#include "agent_plugin.hpp"

#include "shared/marketplace_api/freelancer_client.hpp"
#include "shared/settings/version.hpp"

std::string plugin_api_base(const std::string& origin) {
    const ostrelle::shared::FreelancerClient client(origin, {"plugin-token", std::string("7")});
    return client.BASE_URL();
}

std::string plugin_library_version() { return ostrelle::shared::package_version(); }
