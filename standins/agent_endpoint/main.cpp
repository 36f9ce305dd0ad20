// The agent endpoint stand-in as a process for the demo: listens on 127.0.0.1 (port
// from the first argument, 0 or none for a free one), prints its URL, then prints
// every message it receives until SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "standins/agent_endpoint/agent_endpoint.hpp"
#include "standins/common/stop_signals.hpp"

int main(int argc, char** argv) {
    const unsigned long port = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0;
    if (port > 65535) {
        std::fprintf(stderr, "agent_endpoint_standin: %s is not a TCP port\n", argv[1]);
        return 2;
    }
    ostrelle::standins::StopSignals stop_signals;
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
    while (!stop_signals.wait_for(std::chrono::milliseconds(200))) {
        const auto messages = endpoint.messages();
        for (; printed < messages.size(); ++printed)
            std::printf("link %zu: %s\n", messages[printed].link, messages[printed].text.c_str());
        std::fflush(stdout);
    }
    endpoint.stop();
    return 0;
}
