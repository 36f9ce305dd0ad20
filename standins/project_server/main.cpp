// The project-server stand-in as a process, for the demo and for trying the worker by
// hand: serves the queues of a JSON file on loopback and, when stopped by SIGTERM or
// SIGINT, prints what it received.
//
//   project_server_standin [--port N] [--queue FILE]
//
// FILE holds {"pending_bids": [...], "pending_messages": [...]}. The first line on
// standard output is "listening on http://127.0.0.1:PORT".
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "standins/common/stop_signals.hpp"
#include "standins/project_server/project_server_standin.hpp"

namespace {

namespace json = boost::json;
using ostrelle::standins::ProjectServerStandin;

json::value read_json_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error(fmt::format("cannot read queue file {}", path));
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
}

void load_queues(ProjectServerStandin& server, const std::string& path) {
    const auto queues = read_json_file(path);
    const auto* object = queues.if_object();
    if (!object) throw std::runtime_error(fmt::format("{} must hold a JSON object", path));
    if (const auto* bids = object->if_contains("pending_bids")) server.set_pending_bids(*bids);
    if (const auto* messages = object->if_contains("pending_messages")) server.set_pending_messages(*messages);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned short port = 0;
    std::string queue_file;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            port = static_cast<unsigned short>(std::stoi(argv[++i]));
        } else if (arg == "--queue" && i + 1 < argc) {
            queue_file = argv[++i];
        } else {
            std::cerr << "usage: project_server_standin [--port N] [--queue FILE]\n";
            return 2;
        }
    }
    ostrelle::standins::StopSignals stop_signals;
    try {
        ProjectServerStandin server;
        if (!queue_file.empty()) load_queues(server, queue_file);
        server.start(port);
        fmt::print("listening on {}\n", server.base_url());
        std::fflush(stdout);
        stop_signals.wait();
        server.stop();
        fmt::print("{}", summary(server));
        std::fflush(stdout);
    } catch (const std::exception& e) {
        std::cerr << "project_server_standin: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
