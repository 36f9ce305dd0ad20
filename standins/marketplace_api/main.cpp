// The marketplace API stand-in as a process, for the installed-library example and for
// trying the operators' command by hand: answers from a script file on loopback and,
// when stopped by SIGTERM or SIGINT, prints the requests it received as JSON.
//
//   marketplace_api_standin [--port N] [--script FILE]
//
// FILE holds a script as parse_script() reads it. The first line on standard output
// is "listening on http://127.0.0.1:PORT"; that origin is the client's FREELANCER_BASE.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "standins/common/stop_signals.hpp"
#include "standins/marketplace_api/marketplace_api_standin.hpp"

namespace {

boost::json::value read_json_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error(fmt::format("cannot read script file {}", path));
    std::stringstream text;
    text << in.rdbuf();
    return boost::json::parse(text.str());
}

}  // namespace

int main(int argc, char** argv) {
    unsigned short port = 0;
    std::string script_file;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            port = static_cast<unsigned short>(std::stoi(argv[++i]));
        } else if (arg == "--script" && i + 1 < argc) {
            script_file = argv[++i];
        } else {
            std::cerr << "usage: marketplace_api_standin [--port N] [--script FILE]\n";
            return 2;
        }
    }
    ostrelle::standins::StopSignals stop_signals;
    try {
        ostrelle::standins::MarketplaceApiStandin api;
        if (!script_file.empty()) api.load(ostrelle::standins::parse_script(read_json_file(script_file)));
        api.start(port);
        fmt::print("listening on {}\n", api.origin());
        std::fflush(stdout);
        stop_signals.wait();
        api.stop();
        fmt::print("{}\n", boost::json::serialize(ostrelle::standins::requests_json(api.requests())));
        std::fflush(stdout);
    } catch (const std::exception& e) {
        std::cerr << "marketplace_api_standin: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
