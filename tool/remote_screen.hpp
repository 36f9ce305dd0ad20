#pragma once
// A screen that a person reaches from afar, for a log-in on a server without a desktop:
// a virtual X display of our own (Xvfb, with an X cookie, so no other local user can
// connect to it), a VNC server on it that listens on 127.0.0.1 only and asks for a fresh
// random password, and the noVNC web client in front of it, also on 127.0.0.1 only. The
// person forwards the web port over ssh and opens it in any browser.
//
// Everything it starts ends with the object, and with the process however it ends (the
// children carry SIGKILL as their parent-death signal); its private folder goes too.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ostrelle::tool {

class RemoteScreen {
public:
    // Starts the display, the VNC server and the web client, and waits until each
    // answers. Throws std::runtime_error naming what is missing or failed.
    static std::unique_ptr<RemoteScreen> start();
    ~RemoteScreen();
    RemoteScreen(const RemoteScreen&) = delete;
    RemoteScreen& operator=(const RemoteScreen&) = delete;

    // For the browser: DISPLAY and XAUTHORITY.
    std::string display() const { return ":" + std::to_string(display_number_); }
    const std::filesystem::path& xauthority() const { return xauthority_; }
    int vnc_port() const { return vnc_port_; }
    int web_port() const { return web_port_; }
    const std::string& password() const { return password_; }
    // What the person does next: the ssh line, the address to open, the password.
    std::string instructions() const;

private:
    RemoteScreen() = default;
    void start_display();
    void start_vnc_server();
    void start_web_client();
    pid_t spawn(const std::string& program, std::vector<std::string> arguments);

    std::filesystem::path folder_;
    std::filesystem::path xauthority_;
    int display_number_ = -1;
    int vnc_port_ = 0;
    int web_port_ = 0;
    std::string password_;
    std::vector<pid_t> children_;
};

}  // namespace ostrelle::tool
