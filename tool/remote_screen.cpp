// The log-in screen for a server without a desktop: Xvfb, x11vnc and noVNC on loopback.
#include "tool/remote_screen.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "runtime/child_process.hpp"

namespace ostrelle::tool {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

// Brings up a chain of three programs, each leaning on the one before: an X display, a VNC server
// that shows it and a web client in front of that. RemoteScreen::start makes a private folder and
// runs the three steps in this fixed order; each starts its program through spawn and polls until
// it answers. Later steps read what earlier ones stored: the display number and cookie file go to
// x11vnc, its port to websockify. When a step throws, the half-built object is destroyed, which
// stops the children started so far and removes the folder.
constexpr auto START_TIMEOUT = 20s;
constexpr auto STOP_TIMEOUT = 3s;
constexpr std::string_view NOVNC_FOLDER = "/usr/share/novnc";
// Width, height and colour depth, in the form that Xvfb's -screen option takes.
constexpr std::string_view SCREEN_SIZE = "1280x1024x24";
// VNC's own authentication reads eight characters of the password.
constexpr std::size_t PASSWORD_LENGTH = 8;
constexpr std::size_t COOKIE_BYTES = 16;

// Throws when OpenSSL gives no bytes; going on would turn the zero-filled buffer into a cookie or
// password that anyone could guess.
std::string random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("the system gave no random bytes for the log-in screen's secrets");
    return bytes;
}

// Letters and digits that cannot be mistaken for one another when read off a screen.
std::string random_password() {
    static constexpr std::string_view ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789";
    std::string password;
    // Dropped bytes can leave the password short, so another eight are drawn until it is full. If
    // three of the first eight are dropped, the next batch supplies three and the length test
    // inside ignores the rest.
    while (password.size() < PASSWORD_LENGTH) {
        for (const unsigned char byte : random_bytes(PASSWORD_LENGTH)) {
            // Bytes past the last whole multiple of the alphabet would favour its start.
            if (byte >= 256 - 256 % ALPHABET.size()) continue;
            if (password.size() < PASSWORD_LENGTH) password += ALPHABET[byte % ALPHABET.size()];
        }
    }
    return password;
}

// Writes a two-byte length, high byte first, and then the bytes: a 16-byte cookie is preceded by
// 00 10. A field must therefore stay below 65536 bytes.
void append_field(std::string& out, std::string_view field) {
    out += static_cast<char>(field.size() >> 8);
    out += static_cast<char>(field.size() & 0xff);
    out += field;
}

// One MIT-MAGIC-COOKIE-1 entry for any address and display number (family "wild"), so
// it holds for the display number Xvfb ends up with.
void write_xauthority(const fs::path& file, const std::string& cookie) {
    std::string entry;
    // The family takes two bytes and has no length before it, unlike the four fields that follow:
    // address, display number, protocol name and cookie.
    entry += "\xff\xff";
    append_field(entry, "");
    append_field(entry, "");
    append_field(entry, "MIT-MAGIC-COOKIE-1");
    append_field(entry, cookie);
    std::ofstream out(file, std::ios::binary);
    out << entry;
    if (!out) throw std::runtime_error(fmt::format("cannot write the X cookie file {}", file.string()));
}

// The file gets the process's default permissions, so it is private only inside a folder that
// others cannot enter, such as folder_.
void write_private_file(const fs::path& file, const std::string& text) {
    std::ofstream out(file);
    out << text << '\n';
    if (!out) throw std::runtime_error(fmt::format("cannot write {}", file.string()));
}

// A port of 127.0.0.1 that nothing listens on now.
int free_loopback_port() {
    // sin_port stays 0, which has the kernel choose a free port, and getsockname reads back which
    // one. The socket is closed before the return so that the program started next can bind the
    // port itself.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (fd >= 0) ::close(fd);
    if (!bound) throw std::runtime_error("found no free port on 127.0.0.1 for the log-in screen");
    return ntohs(address.sin_port);
}

// Connects and hangs up at once without sending anything, so the server sees a client that leaves
// straight away.
bool accepts_connections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return connected;
}

std::string tail_of(const fs::path& log) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr std::size_t KEPT = 600;
    // Keeps the end, where a program's last words before failing stand: of 1000 bytes the first
    // 400 go. A log that cannot be opened gives an empty text.
    if (text.size() > KEPT) text.erase(0, text.size() - KEPT);
    return text;
}

// Looked up before spawning, so that a missing program is reported with the package to install.
fs::path program_path(const std::string& program, std::string_view package) {
    if (auto found = process::find_on_path(program)) return *found;
    throw std::runtime_error(fmt::format("{} is not installed (Debian package {})", program, package));
}

// The X server's usual traces of a display in use: for :90 they are /tmp/.X11-unix/X90 and
// /tmp/.X90-lock.
fs::path x_socket(int number) { return fs::path("/tmp/.X11-unix") / ("X" + std::to_string(number)); }
fs::path x_lock(int number) { return fs::path("/tmp") / (".X" + std::to_string(number) + "-lock"); }

// Polls until ready() or until pid ends or the start time runs out; true when ready.
bool wait_until_ready(pid_t pid, const std::function<bool()>& ready) {
    // The steady clock keeps the limit right when the system time is changed. False means either
    // that the child ended or that it still runs after 20 s, so a caller must not take the process
    // for gone.
    const auto deadline = steady::now() + START_TIMEOUT;
    while (steady::now() < deadline) {
        if (ready()) return true;
        if (process::has_ended(pid)) return false;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

}  // namespace

std::unique_ptr<RemoteScreen> RemoteScreen::start() {
    // The object exists before anything is started, so its destructor cleans up when a later step
    // throws. The constructor is private, which rules out std::make_unique.
    std::unique_ptr<RemoteScreen> screen(new RemoteScreen);
    std::string folder = (fs::temp_directory_path() / "ostrelle-login-XXXXXX").string();
    // mkdtemp gives the folder mode 0700: the cookie and the password stay ours.
    if (!::mkdtemp(folder.data())) throw std::runtime_error("cannot create a private folder for the log-in screen");
    screen->folder_ = folder;
    screen->start_display();
    screen->start_vnc_server();
    screen->start_web_client();
    return screen;
}

RemoteScreen::~RemoteScreen() {
    // Newest first, so the web client goes before the VNC server and that before the display. The
    // folder goes last because the children's logs are in it.
    for (auto pid = children_.rbegin(); pid != children_.rend(); ++pid) process::stop_group(*pid, STOP_TIMEOUT);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

// Takes the arguments without the program's own name, which is put in front as argv[0]. The pid is
// also added to children_, which is how the destructor finds it; a caller that ends a child itself
// must take it out again.
pid_t RemoteScreen::spawn(const std::string& program, std::vector<std::string> arguments) {
    process::ChildProgram child;
    child.executable = program;
    child.arguments = std::move(arguments);
    child.arguments.insert(child.arguments.begin(), fs::path(program).filename().string());
    // What they need of ours; the keys and tokens of the worker's settings stay here.
    for (const char* name : {"PATH", "HOME", "LANG", "TMPDIR"}) {
        if (const char* value = std::getenv(name)) child.environment.push_back(fmt::format("{}={}", name, value));
    }
    const auto log = folder_ / (fs::path(program).filename().string() + ".log");
    // There is one log per program name, emptied at each start, so after several tries of Xvfb it
    // holds just the last one's errors.
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd < 0) throw std::runtime_error(fmt::format("cannot create {}", log.string()));
    child.stderr_fd = log_fd;
    pid_t pid = -1;
    try {
        pid = process::spawn_tied(child);
    } catch (const process::ChildProcessError& e) {
        ::close(log_fd);
        // Turned into the std::runtime_error that start() promises. The log is closed here too,
        // and children_ has gained no entry.
        throw std::runtime_error(fmt::format("Cannot start {}: {}", program, e.what()));
    }
    ::close(log_fd);
    children_.push_back(pid);
    return pid;
}

void RemoteScreen::start_display() {
    const auto xvfb = program_path("Xvfb", "xvfb");
    xauthority_ = folder_ / "Xauthority";
    // Written once before the loop: the entry fits whichever display number is reached.
    write_xauthority(xauthority_, random_bytes(COOKIE_BYTES));
    for (int number = 90; number < 200; ++number) {
        // Either trace is enough to pass the number over, even one left behind by a server that
        // has gone.
        if (fs::exists(x_socket(number)) || fs::exists(x_lock(number))) continue;
        const pid_t pid = spawn(xvfb.string(), {":" + std::to_string(number), "-auth", xauthority_.string(),
                                                "-nolisten", "tcp", "-screen", "0", std::string(SCREEN_SIZE)});
        if (wait_until_ready(pid, [&] { return fs::exists(x_socket(number)); })) {
            display_number_ = number;
            return;
        }
        // Another server took the number first, or Xvfb failed: try the next one.
        process::kill_group(pid);
        // spawn put this pid last, so pop_back removes exactly the killed child. Left in, the
        // destructor would later signal a process group that is no longer ours.
        children_.pop_back();
    }
    throw std::runtime_error(
        fmt::format("Xvfb found no free display between :90 and :199: {}", tail_of(folder_ / "Xvfb.log")));
}

// Needs start_display to have run, for the display number and the cookie file. -forever keeps the
// server up after a viewer leaves, so the person can reconnect, and -shared lets several viewers
// in at once.
void RemoteScreen::start_vnc_server() {
    const auto x11vnc = program_path("x11vnc", "x11vnc");
    password_ = random_password();
    // Read once and removed by x11vnc ("rm:"), so the password is never on a command line.
    const auto password_file = folder_ / "vnc-password";
    write_private_file(password_file, password_);
    vnc_port_ = free_loopback_port();
    // -no6: Debian's x11vnc also listens on ::1 unless told not to.
    const pid_t pid = spawn(x11vnc.string(), {"-display", display(), "-auth", xauthority_.string(), "-localhost", "-no6",
                                              "-rfbport", std::to_string(vnc_port_), "-passwdfile",
                                              "rm:" + password_file.string(), "-forever", "-shared", "-norc"});
    if (!wait_until_ready(pid, [&] { return accepts_connections(vnc_port_); }))
        throw std::runtime_error(fmt::format("x11vnc did not start: {}", tail_of(folder_ / "x11vnc.log")));
}

void RemoteScreen::start_web_client() {
    const auto websockify = program_path("websockify", "websockify");
    // The address in instructions() opens vnc.html, so its absence is reported now and not when
    // the person opens the page.
    if (!fs::exists(fs::path(NOVNC_FOLDER) / "vnc.html"))
        throw std::runtime_error(fmt::format("noVNC is not installed (Debian package novnc, in {})", NOVNC_FOLDER));
    // Chosen while x11vnc already listens on vnc_port_, so the kernel cannot hand out that number
    // again.
    web_port_ = free_loopback_port();
    const pid_t pid = spawn(websockify.string(), {"--web", std::string(NOVNC_FOLDER), fmt::format("127.0.0.1:{}", web_port_),
                                                  fmt::format("127.0.0.1:{}", vnc_port_)});
    if (!wait_until_ready(pid, [&] { return accepts_connections(web_port_); }))
        throw std::runtime_error(fmt::format("websockify did not start: {}", tail_of(folder_ / "websockify.log")));
}

std::string RemoteScreen::instructions() const {
    // The rest of the array is zero and the last byte is kept out of the call, so a host name that
    // gets cut still ends properly.
    char host[256] = "this-server";
    ::gethostname(host, sizeof host - 1);
    // The text contains the password, so whoever prints or logs it reveals the secret. The same
    // port number is used at both ends of the ssh line.
    return fmt::format(
        "The log-in screen runs on this machine, reachable from 127.0.0.1 only. On your own computer run\n"
        "    ssh -N -L {0}:127.0.0.1:{0} {1}\n"
        "then open this address in your browser and give the password {2}:\n"
        "    http://127.0.0.1:{0}/vnc.html?autoconnect=true&resize=remote\n"
        "Log in to the marketplace in the Firefox window you see there. (A VNC viewer of your\n"
        "own reaches the same screen at 127.0.0.1:{3} through ssh -N -L {3}:127.0.0.1:{3} {1}.)\n",
        web_port_, host, password_, vnc_port_);
}

}  // namespace ostrelle::tool
