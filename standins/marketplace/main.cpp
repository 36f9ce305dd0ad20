// The marketplace stand-in as a process for the demo: prints its base URL, serves
// until SIGTERM or SIGINT. Optional argument: the port (default: a free one).
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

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

    // Blocked before the server thread starts, so only sigwait below sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    ostrelle::standins::MarketplaceStandin site;
    try {
        site.start(port);
    } catch (const std::exception& error) {
        std::cerr << "marketplace_standin: " << error.what() << "\n";
        return 1;
    }
    std::cout << site.base_url() << std::endl;

    int received = 0;
    sigwait(&stop_signals, &received);
    site.stop();
    return 0;
}
