#pragma once
// A tiny blocking HTTP client for stand-in tests: one request per connection, no
// redirects followed, and a deadline after which it gives up and reports no answer.
#include <chrono>
#include <optional>
#include <string>

#include "standins/common/request.hpp"

namespace ostrelle::standins::testing {

struct Reply {
    unsigned status = 0;
    Fields headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    std::vector<std::string> all_headers(std::string_view name) const;
};

struct Call {
    std::string method;
    std::string target;
    std::string body;
    std::string content_type;
    Fields headers;
};

// Sends call to 127.0.0.1:port; nullopt when no complete answer came within timeout.
std::optional<Reply> fetch(unsigned short port, const Call& call,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5));

std::optional<Reply> get(unsigned short port, const std::string& target, const Fields& headers = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Sends a url-encoded form by POST.
std::optional<Reply> post_form(unsigned short port, const std::string& target, const Fields& fields,
                               const Fields& headers = {});

}  // namespace ostrelle::standins::testing
