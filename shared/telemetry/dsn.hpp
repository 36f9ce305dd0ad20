#pragma once
// The DSN names the Sentry server, the project and the key of the client:
// {scheme}://{public_key}[:{secret_key}]@{host}[:{port}][{path}]/{project_id}
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ostrelle::shared::sentry {

// A DSN that cannot be used; what() names the fault but never the keys.
class DsnError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct Dsn {
    std::string scheme;  // "http" or "https"
    std::string public_key;
    std::string secret_key;  // optional and deprecated; empty when absent
    std::string host;
    std::string port;        // empty when the DSN names none
    std::string path;        // prefix before the project id, without a trailing "/"
    std::string project_id;

    // Throws DsnError.
    static Dsn parse(std::string_view text);

    // {scheme}://{host}[:{port}]{path}/api/{project_id}/envelope/
    std::string envelope_url() const;
    // The X-Sentry-Auth header value for a client named "name/version".
    std::string auth_header(std::string_view client) const;
};

}  // namespace ostrelle::shared::sentry
