// bid_worker_tool login --remote as an operator meets it: the printed ports on
// loopback alone, the noVNC page and its WebSocket through to the VNC server, a log-in
// typed there into the Firefox window on the tool's virtual screen, and nothing of the
// screen left afterwards: no program, no X lock or socket, no private folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "standins/marketplace/marketplace_standin.hpp"
#include "standins/project_server/project_server_standin.hpp"
#include "tests/browser/process_probe.hpp"
#include "tests/support/left_behind.hpp"
#include "tests/e2e/rfb_client.hpp"
#include "tests/e2e/worker_process.hpp"

namespace ostrelle::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

struct Screen {
    int web_port = 0;
    int vnc_port = 0;
    std::string password;
};

// What the tool printed for the operator, once it has.
std::optional<Screen> printed_screen(const WorkerProcess& tool, std::chrono::milliseconds timeout) {
    static const std::regex address(R"(http://127\.0\.0\.1:(\d+)/vnc\.html)");
    static const std::regex password(R"(give the password (\S+):)");
    static const std::regex vnc(R"(at 127\.0\.0\.1:(\d+) through)");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto text = tool.errors();
        std::smatch a, p, v;
        if (std::regex_search(text, a, address) && std::regex_search(text, p, password) &&
            std::regex_search(text, v, vnc))
            return Screen{std::stoi(a[1]), std::stoi(v[1]), p[1]};
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

std::string http_get(int port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// The addresses that listen on a TCP port of this machine, as the kernel's tables give
// them ("127.0.0.1", "0.0.0.0", "::", "::1", ...).
std::set<std::string> listening_addresses(int port) {
    std::set<std::string> out;
    for (const int family : {AF_INET, AF_INET6}) {
        std::ifstream table(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
        std::string line;
        std::getline(table, line);  // the column names
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const auto colon = local.find(':');
            if (state != "0A" || colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port)
                continue;
            // The address is printed as the 32-bit words of its bytes in memory, each read
            // as a number of this machine's byte order.
            unsigned char bytes[16] = {};
            for (std::size_t word = 0; word * 8 < colon; ++word) {
                const auto value = static_cast<std::uint32_t>(std::stoul(local.substr(word * 8, 8), nullptr, 16));
                std::memcpy(bytes + 4 * word, &value, 4);
            }
            char text[INET6_ADDRSTRLEN] = {};
            ::inet_ntop(family, bytes, text, sizeof text);
            out.insert(text);
        }
    }
    return out;
}

// A program that the tool started, as it was started.
struct Started {
    pid_t pid = 0;
    std::string name;
    std::vector<std::string> arguments;
};

// The running children of the tool: the screen's three and its Firefox.
std::vector<Started> children_of(pid_t parent) {
    std::vector<Started> out;
    for (const pid_t pid : browser::testing::all_pids()) {
        browser::testing::ProcessState state;
        if (!browser::testing::read_process_state(pid, state) || state.parent != parent ||
            !browser::testing::is_running(pid))
            continue;
        Started child{pid, "", {}};
        const auto proc = "/proc/" + std::to_string(pid);
        std::ifstream(proc + "/comm") >> child.name;
        std::ifstream in(proc + "/cmdline");
        const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream words(line);
        for (std::string word; std::getline(words, word, '\0');) child.arguments.push_back(word);
        if (!child.arguments.empty()) child.arguments.erase(child.arguments.begin());
        out.push_back(child);
    }
    return out;
}

std::set<std::string> names_of(const std::vector<Started>& programs) {
    std::set<std::string> out;
    for (const auto& program : programs) out.insert(program.name);
    return out;
}

const Started* find_program(const std::vector<Started>& programs, const std::string& name) {
    const auto found =
        std::find_if(programs.begin(), programs.end(), [&](const Started& p) { return p.name == name; });
    return found == programs.end() ? nullptr : &*found;
}

// Xvfb's display number (its first argument, ":N") and the tool's private folder (where
// its -auth cookie file lies).
int display_number_of(const Started& xvfb) {
    if (xvfb.arguments.empty() || !xvfb.arguments[0].starts_with(":")) return -1;
    return std::stoi(xvfb.arguments[0].substr(1));
}
fs::path folder_of(const Started& xvfb) {
    const auto auth = std::find(xvfb.arguments.begin(), xvfb.arguments.end(), "-auth");
    if (auth == xvfb.arguments.end() || std::next(auth) == xvfb.arguments.end()) return {};
    return fs::path(*std::next(auth)).parent_path();
}

// Xvfb removes its lock file and socket when it is stopped, not when it is killed, and
// a later log-in then skips the number they block. Another X server may have taken the
// number since; its lock names its own pid, and it made its socket after its lock.
void expect_display_released(const Started& xvfb) {
    const int number = display_number_of(xvfb);
    ASSERT_GE(number, 0) << "no display number in Xvfb's arguments";
    const fs::path lock = "/tmp/.X" + std::to_string(number) + "-lock";
    const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(number);
    pid_t holder = 0;
    std::ifstream(lock) >> holder;
    if (fs::exists(lock)) {
        EXPECT_NE(holder, xvfb.pid) << lock << " is left behind";
    } else {
        EXPECT_FALSE(fs::exists(socket)) << socket << " is left behind";
    }
}

// Nothing of what the tool started runs on, and each of them ended before the tool did
// (none passed to the test to be killed by the kernel); the screen left no lock, socket
// or folder.
void expect_all_ended(const std::vector<Started>& started) {
    std::vector<pid_t> pids;
    for (const auto& program : started) pids.push_back(program.pid);
    EXPECT_TRUE(browser::testing::still_running(pids).empty()) << "a program of the log-in screen is left";
    const auto left = testing::leaders_left_behind();
    EXPECT_TRUE(left.empty()) << "ended after the tool, not by it: " << ::testing::PrintToString(left);
    if (const auto* xvfb = find_program(started, "Xvfb")) {
        expect_display_released(*xvfb);
        const auto folder = folder_of(*xvfb);
        EXPECT_FALSE(folder.empty()) << "no -auth file in Xvfb's arguments";
        EXPECT_FALSE(fs::exists(folder)) << "the tool's folder with the X cookie is left: " << folder;
    }
}

// A PATH of the test's own: every program of the test's PATH but one, with the screen's
// programs behind a script that notes its pid and arguments and then becomes the program
// (exec keeps the pid), so the test learns what a failed start had started.
class ScreenPath {
public:
    ScreenPath(const fs::path& directory, const std::string& missing)
        : bin_(directory / "bin"), notes_(directory / "started") {
        fs::create_directories(bin_);
        fs::create_directories(notes_);
        std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
        for (std::string folder; std::getline(path, folder, ':');) {
            std::error_code no_folder;
            for (const auto& entry : fs::directory_iterator(folder, no_folder)) {
                const auto name = entry.path().filename().string();
                const auto link = bin_ / name;
                if (name == missing || fs::exists(fs::symlink_status(link))) continue;
                if (name == "Xvfb" || name == "x11vnc" || name == "websockify") {
                    std::ofstream(link) << "#!/bin/sh\n"
                                        << "{ echo $$; for a in \"$@\"; do echo \"$a\"; done; } > '"
                                        << (notes_ / name).string() << ".'$$\n"
                                        << "exec '" << entry.path().string() << "' \"$@\"\n";
                    fs::permissions(link, fs::perms::owner_all);
                } else {
                    fs::create_symlink(entry.path(), link);
                }
            }
        }
    }

    std::string path() const { return bin_.string(); }

    std::vector<Started> started() const {
        std::vector<Started> out;
        for (const auto& note : fs::directory_iterator(notes_)) {
            std::ifstream in(note.path());
            Started program{0, note.path().stem().string(), {}};
            in >> program.pid;
            in.ignore();
            for (std::string line; std::getline(in, line);) program.arguments.push_back(line);
            out.push_back(program);
        }
        return out;
    }

private:
    fs::path bin_;
    fs::path notes_;
};

// Waits, as a person would, until the log-in form is drawn around the spot the test
// clicks: on a busy machine Firefox draws the page seconds after the site served it,
// and keys typed before then reach no field. A blank or half-drawn window is one or
// two colours there; the form's labels, fields and button are many.
bool form_drawn_around(RfbClient& viewer, int x, int y, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto pixels = viewer.capture(x - 300, y - 100, 600, 200);
        std::sort(pixels.begin(), pixels.end());
        if (std::unique(pixels.begin(), pixels.end()) - pixels.begin() >= 8) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

class LoginE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(testing::adopt_what_children_leave());
        site.start();
    }

    std::map<std::string, std::string> environment() const {
        return {{"FREELANCER_BASE", site.base_url()},
                {"OSTRELLE_TEST_TIMINGS",
                 R"({"login_gate_interval_ms": 200, "login_gate_tries": 900, "session_save_wait_ms": 500})"}};
    }

    // Waits for the screen the tool prints and notes what it started; the screen's
    // programs all run by the time it prints.
    Screen printed_and_noted() {
        const auto screen = printed_screen(tool, 60s);
        if (!screen) throw std::runtime_error("no screen printed: " + tool.errors());
        started = children_of(tool.pid());
        const auto* xvfb = find_program(started, "Xvfb");
        if (!xvfb || !fs::exists(folder_of(*xvfb) / "Xauthority"))
            throw std::runtime_error("no Xvfb with the tool's cookie file among its children");
        return *screen;
    }

    // Starts `login --remote` and waits for its screen and for the log-in page in it;
    // notes what it started.
    Screen start_remote_login() {
        tool.start(environment(), {"login", "--remote"});
        const auto screen = printed_and_noted();
        const auto opened = site.server().wait_for_request(
            [](const standins::Request& r) { return r.path == "/login"; }, 120s);
        if (!opened) throw std::runtime_error("the log-in page was never opened: " + tool.errors());
        started = children_of(tool.pid());
        return screen;
    }

    // Nothing the tool started runs on (Xvfb, x11vnc, websockify, Firefox and the
    // processes Firefox started), each ended before the tool, and the screen's files are
    // gone.
    void expect_nothing_left() {
        const auto names = names_of(started);
        for (const char* program : {"Xvfb", "x11vnc", "websockify"})
            EXPECT_TRUE(names.contains(program)) << program << " was not seen running";
        expect_all_ended(started);
        EXPECT_TRUE(browser::testing::still_running([&] {
                        return browser::testing::running_on_profile(tool.directory() / "browser_data");
                    }).empty())
            << "Firefox is left";
    }

    standins::MarketplaceStandin site;
    WorkerProcess tool{BID_WORKER_TOOL_EXE};
    std::vector<Started> started;
};

TEST_F(LoginE2E, ALogInTypedThroughNoVncIsSavedAndTheWorkerThenStartsWithoutTheGate) {
    const auto screen = start_remote_login();

    // The ssh line forwards them to 127.0.0.1: no other machine may reach them directly,
    // so no port listens on any address but 127.0.0.1.
    for (const int port : {screen.web_port, screen.vnc_port}) {
        EXPECT_THAT(listening_addresses(port), ElementsAre("127.0.0.1")) << "port " << port;
    }
    EXPECT_NE(http_get(screen.web_port, "/vnc.html").find("noVNC"), std::string::npos) << "no noVNC page";
    {
        const auto stranger = RfbClient::through_web_port(screen.web_port);
        EXPECT_FALSE(stranger->authenticate(screen.password == "wrongpw1" ? "wrongpw2" : "wrongpw1"));
    }
    {
        RfbClient own_viewer(screen.vnc_port);
        EXPECT_TRUE(own_viewer.authenticate(screen.password)) << "the VNC port refuses the printed password";
    }
    // As a person would in the noVNC page: click into the username field (where Firefox,
    // alone on the 1280x1024 screen, shows the stand-in's form), type, move on, send.
    const auto viewer = RfbClient::through_web_port(screen.web_port);
    ASSERT_TRUE(viewer->authenticate(screen.password));
    const auto [width, height] = viewer->start_session();
    ASSERT_EQ(std::make_pair(width, height), std::make_pair(1280, 1024));
    ASSERT_TRUE(form_drawn_around(*viewer, 640, 240, 120s)) << "the log-in form never showed on the screen";
    viewer->click(640, 240);
    viewer->type("alice");
    viewer->key(RfbClient::TAB);
    viewer->type("secret");
    viewer->key(RfbClient::RETURN);

    ASSERT_TRUE(site.wait_for_record([](const standins::SiteRecord& r) { return !r.logins.empty(); }, 60s))
        << tool.errors();
    EXPECT_EQ(site.record().logins.front().username, "alice");
    ASSERT_EQ(tool.wait_for_exit(120s), std::optional<int>(0)) << tool.errors();
    EXPECT_EQ(json::parse(tool.output()).at("logged_in"), true) << tool.output();
    EXPECT_NE(tool.errors().find("Session saved."), std::string::npos) << tool.errors();
    expect_nothing_left();

    // The worker on that profile finds the session and polls at once.
    standins::ProjectServerStandin server;
    server.start();
    WorkerProcess worker;
    worker.start({{"FREELANCER_BASE", site.base_url()}, {"OSTRELLE_API", server.api_base()},
                  {"PROJECTS_API_URL", server.base_url()}, {"HEADLESS", "true"},
                  {"OSTRELLE_STATE_DIR", tool.directory().string()}});
    ASSERT_TRUE(worker.wait_for_output("Worker started. Polling every", 120s)) << worker.output() << worker.errors();
    EXPECT_EQ(worker.output().find("Not logged in"), std::string::npos) << worker.output();
    worker.send_signal(SIGTERM);
    EXPECT_EQ(worker.wait_for_exit(60s), std::optional<int>(0)) << worker.errors();
}

TEST_F(LoginE2E, CtrlCInTheMiddleLeavesNothingRunning) {
    start_remote_login();
    tool.send_signal(SIGINT);
    EXPECT_EQ(tool.wait_for_exit(60s), std::optional<int>(128 + SIGINT)) << tool.errors();
    EXPECT_TRUE(site.record().logins.empty());
    expect_nothing_left();
}

TEST_F(LoginE2E, NobodyLoggingInEndsAsAFailedOperationWithNothingLeft) {
    auto env = environment();
    env["OSTRELLE_TEST_TIMINGS"] = R"({"login_gate_interval_ms": 100, "login_gate_tries": 3})";
    tool.start(env, {"login", "--remote"});
    printed_and_noted();
    ASSERT_EQ(tool.wait_for_exit(120s), std::optional<int>(1)) << tool.errors();
    const auto printed = json::parse(tool.output());
    EXPECT_EQ(printed.at("logged_in"), false);
    EXPECT_EQ(printed.at("error"), "no log-in within 0s; run bid_worker_tool login again");
    EXPECT_NE(tool.errors().find("bid_worker_tool login: no log-in within"), std::string::npos) << tool.errors();
    expect_nothing_left();
}

// A log-in whose window has nowhere to show fails as a browser that cannot start (3),
// and a screen half started is ended again, by the tool, with its files.
TEST_F(LoginE2E, NoDisplayOrAMissingScreenProgramIsABrowserThatCannotStart) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* missing;  // left out of the PATH
        std::set<std::string> started;  // what ran before the failure
        const char* error;
    };
    const Case cases[] = {
        {"no display and no --remote", {"login"}, "", {},
         "there is no display for its window here; use 'bid_worker_tool login --remote' on a server without a desktop"},
        {"no Xvfb", {"login", "--remote"}, "Xvfb", {}, "Xvfb is not installed (Debian package xvfb)"},
        {"no x11vnc", {"login", "--remote"}, "x11vnc", {"Xvfb"}, "x11vnc is not installed (Debian package x11vnc)"},
        {"no websockify", {"login", "--remote"}, "websockify", {"Xvfb", "x11vnc"},
         "websockify is not installed (Debian package websockify)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerProcess login(BID_WORKER_TOOL_EXE);
        const ScreenPath path(login.directory(), c.missing);
        const auto temporary = login.directory() / "tmp";
        fs::create_directories(temporary);
        auto env = environment();
        env["PATH"] = path.path();
        env["TMPDIR"] = temporary.string();
        login.start(env, c.arguments);

        EXPECT_EQ(login.wait_for_exit(60s), std::optional<int>(3)) << login.errors();
        const auto error = std::string("the browser could not start: ") + c.error;
        const auto printed = json::parse(login.output());
        EXPECT_EQ(printed, json::value(json::object{{"logged_in", false}, {"error", error}}));
        EXPECT_NE(login.errors().find("bid_worker_tool login: " + error), std::string::npos) << login.errors();
        const auto started = path.started();
        EXPECT_EQ(names_of(started), c.started);
        expect_all_ended(started);
        EXPECT_TRUE(fs::is_empty(temporary)) << "the tool left files in its temp folder";
        EXPECT_TRUE(browser::testing::running_on_profile(login.directory() / "browser_data").empty());
    }
    EXPECT_TRUE(site.server().requests().empty());
}

}  // namespace
}  // namespace ostrelle::e2e
