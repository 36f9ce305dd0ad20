#include "browser/png_stitch.hpp"

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser/driver.hpp"

namespace ostrelle::browser {
namespace {

void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

std::uint32_t get_u32(const std::string& data, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    put_u32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A small RGBA PNG whose rows are stored with the given filter bytes; the filtered
// bytes are written as they are, so each row's pixels are what that filter decodes to.
std::string png(std::uint32_t width, const std::vector<std::pair<unsigned char, std::string>>& filtered_rows) {
    std::string raw;
    for (const auto& [filter, bytes] : filtered_rows) {
        raw.push_back(static_cast<char>(filter));
        raw += bytes;
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()));
    packed.resize(size);
    std::string header;
    put_u32(header, width);
    put_u32(header, static_cast<std::uint32_t>(filtered_rows.size()));
    header += std::string{char(8), char(6), char(0), char(0), char(0)};
    std::string out("\x89PNG\r\n\x1a\n", 8);
    put_chunk(out, "IHDR", header);
    put_chunk(out, "IDAT", packed);
    put_chunk(out, "IEND", "");
    return out;
}

// Rows of a joined image, which stores every row unfiltered.
std::vector<std::string> rows_of(const std::string& joined, std::uint32_t& width, std::uint32_t& height) {
    width = get_u32(joined, 16);
    height = get_u32(joined, 20);
    const auto idat_length = get_u32(joined, 33);
    const std::string packed = joined.substr(41, idat_length);
    std::string raw((width * 4 + 1) * height, '\0');
    uLongf size = static_cast<uLongf>(raw.size());
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &size, reinterpret_cast<const Bytef*>(packed.data()),
                         static_cast<uLong>(packed.size())),
              Z_OK);
    std::vector<std::string> rows;
    for (std::uint32_t y = 0; y < height; ++y) {
        EXPECT_EQ(raw[y * (width * 4 + 1)], '\0');
        rows.push_back(raw.substr(y * (width * 4 + 1) + 1, width * 4));
    }
    return rows;
}

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

TEST(PngStitch, JoinsTilesTopToBottomUndoingEveryRowFilter) {
    // Two pixels a row. Row 1 plain; row 2 "sub" (adds the pixel to the left) and
    // "paeth"; the second tile starts with "up" and "average" against its own first row.
    const auto top = png(2, {{0, bytes({10, 20, 30, 255, 40, 50, 60, 255})},
                             {1, bytes({1, 2, 3, 4, 1, 1, 1, 0})},
                             {4, bytes({1, 1, 1, 0, 2, 2, 2, 0})}});
    const auto bottom = png(2, {{0, bytes({100, 100, 100, 100, 200, 200, 200, 200})},
                                {2, bytes({1, 2, 3, 4, 5, 6, 7, 8})},
                                {3, bytes({0, 0, 0, 0, 10, 10, 10, 10})}});
    std::uint32_t width = 0, height = 0;
    const auto rows = rows_of(stitch_png_vertically({top, bottom}), width, height);
    EXPECT_EQ(width, 2u);
    ASSERT_EQ(height, 6u);
    EXPECT_EQ(rows[0], bytes({10, 20, 30, 255, 40, 50, 60, 255}));
    EXPECT_EQ(rows[1], bytes({1, 2, 3, 4, 2, 3, 4, 4}));
    // Paeth: first pixel predicts from above (left and upper-left are 0); the second
    // from whichever of left/up/upper-left is nearest left+up-upper-left.
    EXPECT_EQ(rows[2], bytes({2, 3, 4, 4, 4, 5, 6, 4}));
    EXPECT_EQ(rows[3], bytes({100, 100, 100, 100, 200, 200, 200, 200}));
    EXPECT_EQ(rows[4], bytes({101, 102, 103, 104, 205, 206, 207, 208}));
    // Average: (left + up) / 2 added; the first pixel has no left.
    EXPECT_EQ(rows[5], bytes({50, 51, 51, 52, 137, 138, 139, 140}));
}

TEST(PngStitch, RefusesTilesItCannotJoin) {
    const auto narrow = png(1, {{0, bytes({1, 2, 3, 4})}});
    const auto wide = png(2, {{0, bytes({1, 2, 3, 4, 5, 6, 7, 8})}});
    EXPECT_THROW(stitch_png_vertically({narrow, wide}), DriverError);
    EXPECT_THROW(stitch_png_vertically({"not a png"}), DriverError);
    EXPECT_THROW(stitch_png_vertically({}), DriverError);
}

}  // namespace
}  // namespace ostrelle::browser
