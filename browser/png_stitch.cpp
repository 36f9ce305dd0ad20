#include "browser/png_stitch.hpp"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "browser/driver.hpp"

namespace ostrelle::browser {

namespace {

constexpr unsigned char SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned char colour_type = 0;
    std::size_t channels = 0;
    std::string rows;  // unfiltered, width * channels bytes per row
};

std::uint32_t read_u32(const std::string& data, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

void append_u32(std::string& out, std::uint32_t v) {
    out.push_back(char(v >> 24));
    out.push_back(char(v >> 16));
    out.push_back(char(v >> 8));
    out.push_back(char(v));
}

[[noreturn]] void bad(const char* why) { throw DriverError(fmt::format("Cannot join screenshot tiles: {}", why)); }

std::string inflate_all(const std::string& compressed, std::size_t expected) {
    std::string out(expected, '\0');
    uLongf size = static_cast<uLongf>(expected);
    if (::uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(compressed.data()),
                     static_cast<uLong>(compressed.size())) != Z_OK ||
        size != expected) {
        bad("a tile's image data is damaged");
    }
    return out;
}

unsigned char paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<unsigned char>(a);
    return static_cast<unsigned char>(pb <= pc ? b : c);
}

Image decode(const std::string& png) {
    if (png.size() < 8 || std::memcmp(png.data(), SIGNATURE, 8) != 0) bad("a tile is not a PNG");
    Image image;
    std::string compressed;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const auto length = read_u32(png, at);
        const std::string type = png.substr(at + 4, 4);
        if (at + 12 + length > png.size()) bad("a tile is truncated");
        if (type == "IHDR") {
            image.width = read_u32(png, at + 8);
            image.height = read_u32(png, at + 12);
            const auto depth = static_cast<unsigned char>(png[at + 16]);
            image.colour_type = static_cast<unsigned char>(png[at + 17]);
            const auto interlace = static_cast<unsigned char>(png[at + 20]);
            if (depth != 8 || interlace != 0 || (image.colour_type != 2 && image.colour_type != 6)) {
                bad("a tile has an unexpected pixel format");
            }
            image.channels = image.colour_type == 6 ? 4 : 3;
        } else if (type == "IDAT") {
            compressed.append(png, at + 8, length);
        } else if (type == "IEND") {
            break;
        }
        at += 12 + length;
    }
    if (!image.channels) bad("a tile has no header");
    const std::size_t stride = image.width * image.channels;
    const auto filtered = inflate_all(compressed, (stride + 1) * image.height);
    image.rows.assign(stride * image.height, '\0');
    auto* out = reinterpret_cast<unsigned char*>(image.rows.data());
    const auto* in = reinterpret_cast<const unsigned char*>(filtered.data());
    const std::size_t bpp = image.channels;
    for (std::size_t y = 0; y < image.height; ++y) {
        const unsigned char filter = in[y * (stride + 1)];
        const unsigned char* src = in + y * (stride + 1) + 1;
        unsigned char* row = out + y * stride;
        const unsigned char* up = y ? row - stride : nullptr;
        for (std::size_t x = 0; x < stride; ++x) {
            const int a = x >= bpp ? row[x - bpp] : 0;
            const int b = up ? up[x] : 0;
            const int c = (up && x >= bpp) ? up[x - bpp] : 0;
            switch (filter) {
                case 0: row[x] = src[x]; break;
                case 1: row[x] = static_cast<unsigned char>(src[x] + a); break;
                case 2: row[x] = static_cast<unsigned char>(src[x] + b); break;
                case 3: row[x] = static_cast<unsigned char>(src[x] + (a + b) / 2); break;
                case 4: row[x] = static_cast<unsigned char>(src[x] + paeth(a, b, c)); break;
                default: bad("a tile uses an unknown row filter");
            }
        }
    }
    return image;
}

void append_chunk(std::string& out, const char* type, const std::string& data) {
    append_u32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    append_u32(out, static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

std::string stitch_png_vertically(const std::vector<std::string>& parts) {
    if (parts.empty()) bad("there are no tiles");
    std::vector<Image> images;
    for (const auto& part : parts) images.push_back(decode(part));
    const auto& first = images.front();
    std::uint64_t height = 0;
    for (const auto& image : images) {
        if (image.width != first.width || image.colour_type != first.colour_type) bad("the tiles differ in width or format");
        height += image.height;
    }
    const std::size_t stride = first.width * first.channels;
    std::string raw;
    raw.reserve((stride + 1) * height);
    for (const auto& image : images) {
        for (std::size_t y = 0; y < image.height; ++y) {
            raw.push_back('\0');
            raw.append(image.rows, y * stride, stride);
        }
    }
    uLongf size = ::compressBound(static_cast<uLong>(raw.size()));
    std::string compressed(size, '\0');
    if (::compress2(reinterpret_cast<Bytef*>(compressed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                    static_cast<uLong>(raw.size()), Z_BEST_SPEED) != Z_OK) {
        bad("compression failed");
    }
    compressed.resize(size);

    std::string header;
    append_u32(header, first.width);
    append_u32(header, static_cast<std::uint32_t>(height));
    header += std::string{char(8), char(first.colour_type), char(0), char(0), char(0)};
    std::string out(reinterpret_cast<const char*>(SIGNATURE), 8);
    append_chunk(out, "IHDR", header);
    append_chunk(out, "IDAT", compressed);
    append_chunk(out, "IEND", "");
    return out;
}

}  // namespace ostrelle::browser
