#pragma once
// A VNC (RFB 3.8) client just big enough for the log-in test: the handshake with VNC
// authentication, what the screen shows, then the keys and pointer moves a person's
// viewer would send. The protocol runs over a byte stream of either kind an operator
// meets: a plain VNC connection, or the WebSocket that the noVNC page opens through
// websockify, whose binary messages carry the same bytes in pieces of any size.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <openssl/des.h>

namespace ostrelle::e2e {

// The bytes between a VNC viewer and its server. Reads give exactly what was asked
// for, or throw after ten seconds without it.
class RfbTransport {
public:
    virtual ~RfbTransport() = default;
    virtual std::string read(std::size_t count) = 0;
    virtual void write(std::string_view bytes) = 0;
};

// A plain TCP connection to the VNC port on 127.0.0.1.
class PlainRfbTransport : public RfbTransport {
public:
    explicit PlainRfbTransport(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        timeval timeout{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot connect to the VNC port " + std::to_string(port));
        }
    }
    ~PlainRfbTransport() override { ::close(fd_); }
    PlainRfbTransport(const PlainRfbTransport&) = delete;
    PlainRfbTransport& operator=(const PlainRfbTransport&) = delete;

    std::string read(std::size_t count) override {
        std::string out(count, '\0');
        std::size_t got = 0;
        while (got < count) {
            const auto n = ::recv(fd_, out.data() + got, count - got, 0);
            if (n <= 0) throw std::runtime_error("the VNC server closed the connection");
            got += static_cast<std::size_t>(n);
        }
        return out;
    }
    void write(std::string_view bytes) override {
        if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("cannot write to the VNC server");
    }

private:
    int fd_;
};

// The WebSocket the noVNC page opens on the web port (its path "websockify"), in binary
// messages. Asio's blocking calls ignore a socket's receive time-out, so the handshake
// and each read run as asynchronous calls with a deadline.
class WebSocketRfbTransport : public RfbTransport {
public:
    explicit WebSocketRfbTransport(int web_port, const std::string& path = "/websockify") : socket_(io_) {
        socket_.next_layer().connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(web_port)});
        within_deadline("the WebSocket handshake", [&](auto done) {
            socket_.async_handshake("127.0.0.1:" + std::to_string(web_port), path, std::move(done));
        });
        socket_.binary(true);
    }

    std::string read(std::size_t count) override {
        while (pending_.size() < count) {
            boost::beast::flat_buffer message;
            within_deadline("a WebSocket message", [&](auto done) {
                socket_.async_read(message, [done = std::move(done)](boost::system::error_code e, std::size_t) {
                    done(e);
                });
            });
            pending_ += boost::beast::buffers_to_string(message.data());
        }
        auto out = pending_.substr(0, count);
        pending_.erase(0, count);
        return out;
    }
    void write(std::string_view bytes) override { socket_.write(boost::asio::buffer(bytes.data(), bytes.size())); }

private:
    // Starts the call with a completion handler and runs it for up to ten seconds.
    template <class Start>
    void within_deadline(const std::string& what, Start start) {
        std::optional<boost::system::error_code> result;
        start([&result](boost::system::error_code e) { result = e; });
        io_.restart();
        io_.run_for(std::chrono::seconds(10));
        if (!result) throw std::runtime_error("no " + what + " within 10 s");
        if (*result) throw std::runtime_error(what + " failed: " + result->message());
    }

    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> socket_;
    std::string pending_;
};

class RfbClient {
public:
    // Reads the server's version and answers with 3.8.
    explicit RfbClient(std::unique_ptr<RfbTransport> transport) : transport_(std::move(transport)) {
        const auto version = read(12);
        if (!version.starts_with("RFB 003.")) throw std::runtime_error("not a VNC server: " + version);
        write("RFB 003.008\n");
    }
    // A viewer of its own on the VNC port.
    explicit RfbClient(int vnc_port) : RfbClient(std::make_unique<PlainRfbTransport>(vnc_port)) {}
    // The noVNC page's way in, through websockify on the web port.
    static std::unique_ptr<RfbClient> through_web_port(int web_port) {
        return std::make_unique<RfbClient>(std::make_unique<WebSocketRfbTransport>(web_port));
    }
    RfbClient(const RfbClient&) = delete;
    RfbClient& operator=(const RfbClient&) = delete;

    // Chooses VNC authentication and answers its challenge; true when the server
    // accepts the password.
    bool authenticate(const std::string& password) {
        const auto count = static_cast<unsigned char>(read(1)[0]);
        if (count == 0) throw std::runtime_error("the VNC server refused the connection");
        if (read(count).find('\x02') == std::string::npos) throw std::runtime_error("no VNC authentication offered");
        write(std::string(1, '\x02'));
        write(response_to(read(16), password));
        const auto result = read(4);
        return result == std::string(4, '\0');
    }

    // ClientInit (shared), then ServerInit: the screen's width and height. Asks for
    // pixels as 32-bit 0xRRGGBB, sent raw.
    std::pair<int, int> start_session() {
        write(std::string(1, '\x01'));
        const auto init = read(24);
        const auto name_length = u32(init.substr(20, 4));
        read(name_length);
        std::string format{'\x00', '\0', '\0', '\0', 32, 24, 0, 1};
        for (const int max : {255, 255, 255}) append16(format, max);
        format += std::string{16, 8, 0, '\0', '\0', '\0'};
        write(format);
        std::string encodings{'\x02', '\0'};
        append16(encodings, 1);
        append32(encodings, 0);
        write(encodings);
        return {u16(init.substr(0, 2)), u16(init.substr(2, 2))};
    }

    // The pixels of a part of the screen as it is now, row by row.
    std::vector<std::uint32_t> capture(int x, int y, int width, int height) {
        std::string request{'\x03', '\0'};
        for (const int value : {x, y, width, height}) append16(request, value);
        write(request);
        std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        for (;;) {
            const auto type = static_cast<unsigned char>(read(1)[0]);
            if (type == 1) {  // colour map entries: not used at true colour
                const auto header = read(5);
                read(6 * static_cast<std::size_t>(u16(header.substr(3, 2))));
            } else if (type == 2) {  // bell
            } else if (type == 3) {  // cut text
                read(u32(read(7).substr(3, 4)));
            } else if (type == 0) {
                const auto rectangles = u16(read(3).substr(1, 2));
                for (int r = 0; r < rectangles; ++r) read_rectangle(x, y, width, height, pixels);
                return pixels;
            } else {
                throw std::runtime_error("unexpected VNC message " + std::to_string(type));
            }
        }
    }

    void point(int x, int y, int buttons = 0) {
        std::string event{'\x05', static_cast<char>(buttons)};
        append16(event, x);
        append16(event, y);
        write(event);
    }
    // A press and release, then a moment for the page to move its focus there.
    void click(int x, int y) {
        point(x, y);
        point(x, y, 1);
        point(x, y);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // A press and release at a typist's pace, so each reaches the page in turn.
    void key(std::uint32_t keysym) {
        for (const char down : {'\x01', '\x00'}) {
            std::string event{'\x04', down, '\0', '\0'};
            append32(event, keysym);
            write(event);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    // Printable ASCII: its keysyms are the characters' codes.
    void type(std::string_view text) {
        for (const char c : text) key(static_cast<unsigned char>(c));
    }
    static constexpr std::uint32_t TAB = 0xff09;
    static constexpr std::uint32_t RETURN = 0xff0d;

private:
    // One raw rectangle of an update, copied into the part of the screen asked for.
    void read_rectangle(int x, int y, int width, int height, std::vector<std::uint32_t>& pixels) {
        const auto header = read(12);
        const int rx = u16(header.substr(0, 2)), ry = u16(header.substr(2, 2));
        const int rw = u16(header.substr(4, 2)), rh = u16(header.substr(6, 2));
        if (u32(header.substr(8, 4)) != 0) throw std::runtime_error("the VNC server sent pixels not raw");
        const auto data = read(4 * static_cast<std::size_t>(rw) * static_cast<std::size_t>(rh));
        for (int row = 0; row < rh; ++row)
            for (int column = 0; column < rw; ++column) {
                const int sx = rx + column - x, sy = ry + row - y;
                if (sx < 0 || sy < 0 || sx >= width || sy >= height) continue;
                const auto at = 4 * static_cast<std::size_t>(row * rw + column);
                std::uint32_t value = 0;
                for (int byte = 3; byte >= 0; --byte)
                    value = (value << 8) | static_cast<unsigned char>(data[at + static_cast<std::size_t>(byte)]);
                pixels[static_cast<std::size_t>(sy * width + sx)] = value & 0xffffff;
            }
    }

    // DES of the challenge with the password as key, each key byte's bits reversed,
    // as VNC authentication defines it.
    static std::string response_to(const std::string& challenge, const std::string& password) {
        DES_cblock key{};
        for (std::size_t i = 0; i < 8 && i < password.size(); ++i) {
            unsigned char byte = static_cast<unsigned char>(password[i]), reversed = 0;
            for (int bit = 0; bit < 8; ++bit) reversed |= static_cast<unsigned char>(((byte >> bit) & 1) << (7 - bit));
            key[i] = reversed;
        }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        DES_key_schedule schedule;
        DES_set_key_unchecked(&key, &schedule);
        std::string out(16, '\0');
        for (std::size_t half = 0; half < 16; half += 8) {
            DES_cblock in, encrypted;
            std::copy_n(challenge.begin() + static_cast<std::ptrdiff_t>(half), 8, in);
            DES_ecb_encrypt(&in, &encrypted, &schedule, DES_ENCRYPT);
            std::copy_n(encrypted, 8, out.begin() + static_cast<std::ptrdiff_t>(half));
        }
#pragma GCC diagnostic pop
        return out;
    }

    std::string read(std::size_t count) { return transport_->read(count); }
    void write(std::string_view bytes) { transport_->write(bytes); }
    static void append16(std::string& out, int value) {
        out += static_cast<char>((value >> 8) & 0xff);
        out += static_cast<char>(value & 0xff);
    }
    static void append32(std::string& out, std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
    }
    static int u16(std::string_view bytes) {
        return (static_cast<unsigned char>(bytes[0]) << 8) | static_cast<unsigned char>(bytes[1]);
    }
    static std::size_t u32(std::string_view bytes) {
        std::size_t value = 0;
        for (const char c : bytes) value = (value << 8) | static_cast<unsigned char>(c);
        return value;
    }

    std::unique_ptr<RfbTransport> transport_;
};

}  // namespace ostrelle::e2e
