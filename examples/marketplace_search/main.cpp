// marketplace_search QUERY: an agent of its own on the installed shared library. It
// starts the library, telemetry and an agent channel the way every agent does, then
// searches the marketplace's active projects through the REST client inside a traced
// transaction and prints their ids and titles.
#include <cstdio>
#include <exception>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "runtime/log.hpp"
#include "runtime/run_until_done.hpp"
#include "shared/agent_channel/agent_ws_client.hpp"
#include "shared/marketplace_api/freelancer_client.hpp"
#include "shared/settings/library.hpp"
#include "shared/telemetry/sentry.hpp"

namespace json = boost::json;
using namespace ostrelle;

int main(int argc, char** argv) {
    if (argc != 2) {
        fmt::print(stderr, "usage: marketplace_search QUERY\n");
        return 2;
    }
    try {
        shared::load_library();
        asio::io_context loop;
        shared::init_sentry(loop.get_executor(), "marketplace-search");
        log::setup_console(log::Level::info, stderr);
        // Made as every agent makes it; this one-shot program never starts it.
        shared::AgentWSClient channel(loop, "marketplace-search");

        shared::FreelancerClient client;
        const auto projects = run_until_done(
            loop, shared::sentry_transaction("search", "agent.search", [&](shared::sentry::Span&) {
                return client.search_projects(argv[1]);
            }));
        client.close();
        run_until_done(loop, shared::close_sentry());

        for (const auto& project : projects.as_array()) {
            const auto& fields = project.as_object();
            fmt::print("{} {}\n", json::serialize(fields.at("id")),
                       fields.contains("title") ? std::string(fields.at("title").as_string()) : "");
        }
        fmt::print(stderr, "{} projects found as {} for {}\n", projects.as_array().size(), channel.component,
                   client.BASE_URL());
        return 0;
    } catch (const std::exception& error) {
        fmt::print(stderr, "{}\n", error.what());
        return 1;
    }
}
