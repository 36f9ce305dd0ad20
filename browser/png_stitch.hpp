#pragma once
// Joins PNG tiles of equal width top to bottom into one PNG file as they come, a slice
// of rows at a time, so that memory stays bounded however tall the page.
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace ostrelle::browser {

// DriverError "Cannot write the screenshot to {path}: {reason}", the reason from errno
// (a full or read-only disk is what a person acts on); errno is cleared before writing.
[[noreturn]] void throw_write_failure(const std::filesystem::path& path);

// Each tile is the bytes of an 8-bit, non-interlaced RGB or RGBA PNG; all share width
// and colour type. Rows keep the filters the tile stored them with; only a tile's first
// row is restated where its filter refers to the row above (zeros in the tile, the
// previous tile's last row once joined). Failures are DriverError; a stitcher that is
// destroyed before finish() removes its file.
class PngStitcher {
public:
    explicit PngStitcher(std::filesystem::path path);
    ~PngStitcher();
    PngStitcher(const PngStitcher&) = delete;
    PngStitcher& operator=(const PngStitcher&) = delete;

    // Takes the next tile; its rows are written by write_rows.
    void add_tile(std::string png);
    // Writes up to max_rows rows of the current tile; false once the tile is written.
    bool write_rows(std::size_t max_rows);
    // Ends the image: the last image data, the end chunk and the height in the header.
    void finish();

private:
    struct Tile;
    void open_output(std::uint32_t width, unsigned char colour_type);
    void restate_first_row();
    void deflate_row();
    void flush_image_data();
    void write_chunk(const char* type, const unsigned char* data, std::size_t size);
    void check_written();

    std::filesystem::path path_;
    std::ofstream out_;
    z_stream deflater_{};
    bool deflater_open_ = false;
    std::vector<unsigned char> compressed_;
    std::unique_ptr<Tile> tile_;
    std::vector<unsigned char> row_;  // filter byte, then the row's bytes
    std::uint32_t width_ = 0;
    unsigned char colour_type_ = 0;
    std::size_t pixel_bytes_ = 0;
    std::uint64_t height_ = 0;
    std::size_t tiles_ = 0;
    bool finished_ = false;
};

}  // namespace ostrelle::browser
