// The marketplace stand-in as a process for the demo: prints its base URL, serves
// until SIGTERM or SIGINT. Optional argument: the port (default: a free one).
#include <cstdlib>
#include <iostream>
#include <string>

#include "standins/common/stop_signals.hpp"
#include "standins/marketplace/marketplace_standin.hpp"

int main(int argc, char** argv) {
    unsigned short port = 0;
    if (argc > 1) {
        const auto wanted = std::strtoul(argv[1], nullptr, 10);
        if (wanted == 0 || wanted > 65535) {
            std::cerr << "usage: marketplace_standin [port]  (port: 1 to 65535)\n";
            return 2;
        }
        port = static_cast<unsigned short>(wanted);
    }

    ostrelle::standins::StopSignals stop_signals;
    ostrelle::standins::MarketplaceStandin site;
    try {
        site.start(port);
    } catch (const std::exception& error) {
        std::cerr << "marketplace_standin: " << error.what() << "\n";
        return 1;
    }
    std::cout << site.base_url() << std::endl;

    stop_signals.wait();
    site.stop();
    return 0;
}
