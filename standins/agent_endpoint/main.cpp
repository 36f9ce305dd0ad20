// The agent endpoint stand-in as a process for the demo: listens on 127.0.0.1 (port
// from the first argument, 0 or none for a free one), prints its URL, then prints
// every message it receives until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "standins/agent_endpoint/agent_endpoint.hpp"

int main(int argc, char** argv) {
    const unsigned long port = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0;
    if (port > 65535) {
        std::fprintf(stderr, "agent_endpoint_standin: %s is not a TCP port\n", argv[1]);
        return 2;
    }
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Blocked before the server thread starts, so only sigwait below sees them.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    ostrelle::standins::AgentEndpoint endpoint;
    try {
        endpoint.start(static_cast<unsigned short>(port));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "agent_endpoint_standin: %s\n", e.what());
        return 1;
    }
    std::printf("agent endpoint listening on %s\n", endpoint.url().c_str());
    std::fflush(stdout);

    std::size_t printed = 0;
    const timespec poll{0, 200 * 1000 * 1000};
    for (;;) {
        if (sigtimedwait(&stop_signals, nullptr, &poll) > 0) break;
        const auto messages = endpoint.messages();
        for (; printed < messages.size(); ++printed)
            std::printf("link %zu: %s\n", messages[printed].link, messages[printed].text.c_str());
        std::fflush(stdout);
    }
    endpoint.stop();
    return 0;
}
