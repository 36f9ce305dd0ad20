// Tests of joining PNG tiles.
#include "browser/png_stitch.hpp"

#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser/driver.hpp"
#include "tests/browser/png_pixels.hpp"

namespace ostrelle::browser {
namespace {

namespace fs = std::filesystem;
using testing::Pixels;
using testing::read_png;

void put_u32(std::string& out, std::uint32_t v) {
    // Goes from the top byte down, because PNG stores its integers most significant byte first: a
    // width of 5 becomes the bytes 0, 0, 0, 5. The cast keeps the low eight bits of each shifted
    // value.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
    // The length counts the data alone, while the checksum below covers the four type letters as
    // well, hence the joined body.
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    put_u32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// The bytes go into the picture untouched, so no filter is ever applied here. Any bytes form a
// valid row, and the filter number only decides which pixels they decode to.
struct StoredRow {
    unsigned char filter;
    std::string bytes;  // as stored: what the filter decodes from
};

// A PNG whose rows are stored as given, its image data split into chunks of at most
// chunk_size bytes (an encoder may cut it anywhere).
std::string png(std::uint32_t width, unsigned char colour_type, const std::vector<StoredRow>& rows,
                std::size_t chunk_size = 1 << 20) {
    std::string raw;
    for (const auto& row : rows) {
        raw.push_back(static_cast<char>(row.filter));
        raw += row.bytes;
    }
    // compressBound gives room for the worst case. compress then overwrites size with the length
    // it really used, and the string is cut to that.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()));
    packed.resize(size);
    std::string header;
    put_u32(header, width);
    put_u32(header, static_cast<std::uint32_t>(rows.size()));
    // Eight bits a channel, the colour type, then the standard compression and filter methods and
    // no interlacing. With the two sizes this makes the 13 bytes of an IHDR.
    header += std::string{char(8), char(colour_type), char(0), char(0), char(0)};
    std::string out("\x89PNG\r\n\x1a\n", 8);
    put_chunk(out, "IHDR", header);
    // substr shortens the last piece by itself: 20 packed bytes at a chunk size of 7 give chunks
    // of 7, 7 and 6.
    for (std::size_t at = 0; at < packed.size(); at += chunk_size) put_chunk(out, "IDAT", packed.substr(at, chunk_size));
    put_chunk(out, "IEND", "");
    return out;
}

// Rows of noise stored with the given filters, in turn.
std::string noise_tile(std::mt19937& random, std::uint32_t width, unsigned char colour_type,
                       const std::vector<unsigned char>& filters, std::size_t chunk_size = 1 << 20) {
    // Five pixels take 20 bytes as RGBA and 15 as RGB.
    const std::size_t stride = width * (colour_type == 6 ? 4 : 3);
    std::vector<StoredRow> rows;
    for (const auto filter : filters) {
        StoredRow row{filter, std::string(stride, '\0')};
        for (auto& byte : row.bytes) byte = static_cast<char>(random() & 0xFF);
        rows.push_back(std::move(row));
    }
    return png(width, colour_type, rows, chunk_size);
}

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The tiles' pixels one below the other, as each decodes on its own.
Pixels stacked(const std::vector<std::string>& tiles) {
    // The width is simply that of the last tile, so the tiles must share one. read_png asks for
    // RGBA whatever the tile holds, so RGB tiles compare in the same form.
    Pixels out;
    for (const auto& tile : tiles) {
        const auto pixels = read_png(tile);
        EXPECT_EQ(pixels.error, "");
        out.width = pixels.width;
        out.height += pixels.height;
        out.rgba.insert(out.rgba.end(), pixels.rgba.begin(), pixels.rgba.end());
    }
    return out;
}

class PngStitchTest : public ::testing::Test {
protected:
    // remove does not throw when the file is missing, which is the expected state after the
    // refusals.
    void TearDown() override { fs::remove(path_); }

    // Takes the tiles by value so that each can be moved into the stitcher while the caller's list
    // stays whole for another pass. Every tile is drained before the next is added, and the file
    // is read only after finish.
    Pixels stitch(std::vector<std::string> tiles, std::size_t rows_per_slice) {
        PngStitcher stitcher(path_);
        for (auto& tile : tiles) {
            stitcher.add_tile(std::move(tile));
            while (stitcher.write_rows(rows_per_slice)) {
            }
        }
        stitcher.finish();
        return read_png(file_bytes(path_));
    }

    // The process id keeps test programs running at the same time off each other's file.
    const fs::path path_ = fs::temp_directory_path() / ("ostrelle-stitch-" + std::to_string(::getpid()) + ".png");
};

TEST_F(PngStitchTest, JoinedPictureShowsEveryTilesPixelsWhateverTheirRowFilters) {
    std::mt19937 random(11);
    // Every filter opens a tile somewhere, and the rows after it build on it.
    const std::vector<std::vector<unsigned char>> filters = {
        {0, 1, 4, 2}, {2, 3, 4}, {3, 2, 1}, {4, 4, 3}, {1, 0, 2}, {2}, {3},
    };
    for (const unsigned char colour_type : {6, 2}) {
        SCOPED_TRACE(colour_type == 6 ? "RGBA" : "RGB");
        std::vector<std::string> tiles;
        for (std::size_t i = 0; i < filters.size(); ++i) {
            // Odd tiles have their image data cut into 7-byte chunks, even ones keep it whole, so
            // both layouts meet in one picture.
            tiles.push_back(noise_tile(random, 5, colour_type, filters[i], i % 2 ? 7 : 1 << 20));
        }
        const auto expected = stacked(tiles);
        // One row a call stops inside the tiles; 1000 is more than the tallest tile's four rows.
        for (const std::size_t rows_per_slice : {1, 1000}) {
            const auto joined = stitch(tiles, rows_per_slice);
            EXPECT_EQ(joined.error, "");
            EXPECT_EQ(joined.width, 5u);
            EXPECT_EQ(joined.height, expected.height);
            EXPECT_TRUE(joined == expected) << "the joined picture differs from its tiles";
        }
    }
}

TEST_F(PngStitchTest, RefusesTilesItCannotJoinAndLeavesNoFileBehind) {
    std::mt19937 random(5);
    const auto wide = noise_tile(random, 2, 6, {0, 2});
    std::string truncated = noise_tile(random, 2, 6, {1, 1, 1, 1});
    // Twenty bytes are the 12 of IEND, the 4 of the IDAT checksum and the last 4 of the compressed
    // stream, so the IDAT chunk promises more than the file holds.
    truncated.resize(truncated.size() - 20);
    // Each case opens with the good tile, so the bad one comes second. The row with filter 7 has
    // its full 8 bytes for two RGBA pixels, which leaves the filter number as its only fault.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"narrower tile", {wide, noise_tile(random, 1, 6, {0})}},
        {"other colour type", {wide, noise_tile(random, 2, 2, {0})}},
        {"not a PNG", {wide, "not a png at all, but long enough to have a header"}},
        {"truncated image data", {wide, truncated}},
        {"unknown row filter", {wide, png(2, 6, {{7, std::string(8, '\1')}})}},
    };
    for (const auto& [name, tiles] : cases) {
        SCOPED_TRACE(name);
        {
            // The inner scope ends the stitcher before the file is looked for, so its destructor
            // has run by then. finish is never called here.
            PngStitcher stitcher(path_);
            EXPECT_THROW(
                {
                    for (const auto& tile : tiles) {
                        stitcher.add_tile(tile);
                        while (stitcher.write_rows(100)) {
                        }
                    }
                },
                DriverError);
        }
        EXPECT_FALSE(fs::exists(path_));
    }
    // With no tile added there is no picture to complete, so finish must throw.
    PngStitcher empty(path_);
    EXPECT_THROW(empty.finish(), DriverError);
}

}  // namespace
}  // namespace ostrelle::browser
