// Reading a DSN and building the envelope URL and auth header from it.
#include "shared/telemetry/dsn.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace ostrelle::shared::sentry {

// Splits a DSN into its parts and builds from them the URL and auth header for posting envelopes.
// parse throws DsnError at the first fault, so a Dsn it returns has a scheme, public key, host and
// project id.
Dsn Dsn::parse(std::string_view text) {
    const auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) throw DsnError("the DSN is not a URL");
    const auto& url = *parsed;
    Dsn dsn;
    dsn.scheme = std::string(url.scheme());
    if (dsn.scheme != "http" && dsn.scheme != "https")
        throw DsnError(fmt::format("the DSN's scheme must be http or https, not \"{}\"", dsn.scheme));
    if (!url.has_userinfo() || url.encoded_user().empty()) throw DsnError("the DSN has no public key before the \"@\"");
    dsn.public_key = url.user();
    if (url.has_password()) dsn.secret_key = url.password();
    // Kept percent-encoded, as it goes back into a URL; the keys above are decoded for the header.
    dsn.host = std::string(url.encoded_host());
    if (dsn.host.empty()) throw DsnError("the DSN has no host");
    dsn.port = std::string(url.port());
    if (url.has_query() || url.has_fragment()) throw DsnError("the DSN must not have a query or fragment");
    std::string path(url.encoded_path());
    while (!path.empty() && path.back() == '/') path.pop_back();
    // "/sentry/42/" has lost its last slash by now and splits into path "/sentry" and project
    // "42"; "/42" leaves the path empty.
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) throw DsnError("the DSN has no project id in its path");
    dsn.project_id = path.substr(slash + 1);
    dsn.path = path.substr(0, slash);
    return dsn;
}

// Path "/sentry" and project "42" end the URL with "/sentry/api/42/envelope/".
std::string Dsn::envelope_url() const {
    return fmt::format("{}://{}{}{}{}/api/{}/envelope/", scheme, host, port.empty() ? "" : ":", port, path, project_id);
}

std::string Dsn::auth_header(std::string_view client) const {
    std::string header = fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client, public_key);
    if (!secret_key.empty()) header += fmt::format(", sentry_secret={}", secret_key);
    return header;
}

}  // namespace ostrelle::shared::sentry
