// Joins equal-width PNG tiles top to bottom into one PNG.
#include "browser/png_stitch.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "browser/driver.hpp"

namespace ostrelle::browser {

namespace {

constexpr unsigned char SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Size of the compression buffer, and so the most data one written IDAT chunk holds.
constexpr std::size_t IMAGE_DATA_CHUNK = 256 * 1024;
// Where the header's height and the header's checksum sit in the file.
constexpr std::streamoff HEIGHT_AT = 8 + 8 + 4;
// The signature takes 8 bytes and the chunk's length and type 8 more, so the header's data starts
// at 16. The height follows the 4-byte width at 20, and the checksum follows all 13 data bytes at
// 29.
constexpr std::streamoff HEADER_CRC_AT = 8 + 8 + 13;

// The values are PNG's own filter bytes. PAETH must stay the highest, since write_rows rejects
// whatever is above it.
enum Filter : unsigned char { NONE = 0, SUB = 1, UP = 2, AVERAGE = 3, PAETH = 4 };

[[noreturn]] void bad(const char* why) { throw DriverError(fmt::format("Cannot join screenshot tiles: {}", why)); }

// PNG numbers are big-endian: 00 00 04 B0 reads as 1200. The caller must make sure that four bytes
// exist at this offset.
std::uint32_t read_u32(const std::string& data, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

void put_u32(unsigned char* out, std::uint32_t v) {
    out[0] = static_cast<unsigned char>(v >> 24);
    out[1] = static_cast<unsigned char>(v >> 16);
    out[2] = static_cast<unsigned char>(v >> 8);
    out[3] = static_cast<unsigned char>(v);
}

}  // namespace

// One tile being read: its bytes, where its image data stands, and the inflater.
struct PngStitcher::Tile {
    explicit Tile(std::string bytes) : png(std::move(bytes)) {
        // If this throws, the destructor does not run, so inflateEnd is not called on a stream
        // that never started.
        if (::inflateInit(&inflater) != Z_OK) bad("zlib cannot start");
    }
    ~Tile() { ::inflateEnd(&inflater); }
    // A copy would share zlib's state and end it twice, and its next_in would still point into the
    // other tile's bytes.
    Tile(const Tile&) = delete;
    Tile& operator=(const Tile&) = delete;

    // Reads the header and finds the first image data; after it, rows() inflates.
    void read_header() {
        // 33 bytes cover the signature and the whole header chunk, which keeps the fixed offsets
        // read below, up to 28, within the data.
        if (png.size() < 8 + 8 + 13 + 4 || std::memcmp(png.data(), SIGNATURE, 8) != 0 || png.compare(12, 4, "IHDR") != 0) {
            bad("a tile is not a PNG");
        }
        width = read_u32(png, 16);
        height = read_u32(png, 20);
        const auto depth = static_cast<unsigned char>(png[24]);
        colour_type = static_cast<unsigned char>(png[25]);
        const auto interlace = static_cast<unsigned char>(png[28]);
        // Type 2 is RGB and 6 is RGBA. Interlaced images do not store full rows from top to
        // bottom, so they could not be joined row by row.
        if (depth != 8 || interlace != 0 || (colour_type != 2 && colour_type != 6)) bad("a tile has an unexpected pixel format");
        // The walk starts at the header chunk itself, which feed_next_image_data steps over like
        // other chunks that are not image data.
        next_chunk = 8;
    }

    // Fills row with the next stored row (filter byte first).
    void read_row(std::vector<unsigned char>& row) {
        inflater.next_out = row.data();
        inflater.avail_out = static_cast<uInt>(row.size());
        // Image data chunks may end in the middle of a row, so one row can take several rounds.
        // Unused input stays in the inflater for the next row.
        while (inflater.avail_out > 0) {
            if (inflater.avail_in == 0) feed_next_image_data();
            const int status = ::inflate(&inflater, Z_NO_FLUSH);
            // The stream may end exactly with a row's last byte; ending sooner means fewer rows
            // than the header promised.
            if (status == Z_STREAM_END && inflater.avail_out > 0) bad("a tile's image data ends early");
            if (status != Z_OK && status != Z_STREAM_END) bad("a tile's image data is damaged");
        }
    }

    void feed_next_image_data() {
        while (next_chunk + 12 <= png.size()) {
            const auto length = read_u32(png, next_chunk);
            const auto at = next_chunk;
            // A chunk is its data plus 12 bytes of length, type and checksum. The loop condition
            // guarantees those 12, so the subtraction cannot wrap. The header at 8 with length 13
            // puts the next chunk at 33.
            if (length > png.size() - at - 12) bad("a tile is truncated");
            next_chunk = at + 12 + length;
            if (png.compare(at + 4, 4, "IDAT") == 0 && length > 0) {
                // Points into png without copying, so png must not change while the tile is being
                // read.
                inflater.next_in = reinterpret_cast<Bytef*>(png.data() + at + 8);
                inflater.avail_in = length;
                return;
            }
            if (png.compare(at + 4, 4, "IEND") == 0) break;
        }
        bad("a tile's image data ends early");
    }

    std::string png;
    std::size_t next_chunk = 0;
    z_stream inflater{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned char colour_type = 0;
    // Set to height by add_tile and counted down by write_rows; equal to height only before the
    // first row.
    std::uint32_t rows_left = 0;
};

PngStitcher::PngStitcher(std::filesystem::path path) : path_(std::move(path)) {}

PngStitcher::~PngStitcher() {
    if (deflater_open_) ::deflateEnd(&deflater_);
    if (!finished_ && tiles_ > 0) {  // a half-written file would read as a damaged picture
        out_.close();
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
}

// The tile is checked before it becomes the current one. The first sets the width and colour type
// for the single header of the output, and later ones must match.
void PngStitcher::add_tile(std::string png) {
    if (tile_) bad("a tile was not written to its end");
    auto tile = std::make_unique<Tile>(std::move(png));
    tile->read_header();
    if (tiles_ == 0) {
        open_output(tile->width, tile->colour_type);
    } else if (tile->width != width_ || tile->colour_type != colour_type_) {
        bad("the tiles differ in width or format");
    }
    tile->rows_left = tile->height;
    height_ += tile->height;
    tile_ = std::move(tile);
    ++tiles_;
}

// Call until it returns false, as add_tile and finish refuse while a tile is pending. For 2500
// rows and max_rows 1000 it returns true, true, false; the last call also frees the tile's bytes.
bool PngStitcher::write_rows(std::size_t max_rows) {
    if (!tile_) return false;
    for (std::size_t n = 0; n < max_rows && tile_->rows_left > 0; ++n) {
        const bool first_row = tile_->rows_left == tile_->height;
        tile_->read_row(row_);
        if (row_[0] > PAETH) bad("a tile uses an unknown row filter");
        // tiles_ already counts the current tile, so the very first row of the picture is left as
        // it is: nothing stands above it.
        if (first_row && tiles_ > 1) restate_first_row();
        deflate_row();
        --tile_->rows_left;
    }
    if (tile_->rows_left > 0) return true;
    tile_.reset();
    return false;
}

// The tile stored its first row against a row of zeros; below the previous tile the
// same bytes would decode differently wherever the filter looks up. Against zeros "up"
// is "none" and "paeth" is "sub"; "average" is undone into plain bytes.
void PngStitcher::restate_first_row() {
    switch (row_[0]) {
        case UP: row_[0] = NONE; break;
        case PAETH: row_[0] = SUB; break;
        case AVERAGE:
            // Runs left to right because each byte needs its already decoded left neighbour. The
            // first pixel has none and is plain already. Stored values 10, 20, 7 of one channel
            // become 10, 25, 19; sums wrap at 256, as PNG filters do.
            for (std::size_t x = 1 + pixel_bytes_; x < row_.size(); ++x) {
                row_[x] = static_cast<unsigned char>(row_[x] + row_[x - pixel_bytes_] / 2);
            }
            row_[0] = NONE;
            break;
        default: break;
    }
}

void PngStitcher::open_output(std::uint32_t width, unsigned char colour_type) {
    width_ = width;
    colour_type_ = colour_type;
    pixel_bytes_ = colour_type == 6 ? 4 : 3;
    // One filter byte plus the pixels: 4001 bytes for 1000 RGBA pixels. read_row takes the row
    // length from this size.
    row_.assign(1 + std::size_t{width} * pixel_bytes_, 0);
    compressed_.resize(IMAGE_DATA_CHUNK);
    if (::deflateInit(&deflater_, Z_BEST_SPEED) != Z_OK) bad("zlib cannot start");
    deflater_open_ = true;
    deflater_.next_out = compressed_.data();
    deflater_.avail_out = static_cast<uInt>(compressed_.size());

    // Cleared so that a write failure does not report the reason of some earlier error. A failed
    // open shows up in the check that ends write_chunk below.
    errno = 0;
    out_.open(path_, std::ios::binary | std::ios::trunc);
    out_.write(reinterpret_cast<const char*>(SIGNATURE), sizeof SIGNATURE);
    // The height is known once the last tile is in; finish() writes it here.
    unsigned char header[13] = {};
    put_u32(header, width);
    header[8] = 8;
    header[9] = colour_type;
    write_chunk("IHDR", header, sizeof header);
}

void PngStitcher::deflate_row() {
    deflater_.next_in = row_.data();
    deflater_.avail_in = static_cast<uInt>(row_.size());
    while (deflater_.avail_in > 0) {
        if (::deflate(&deflater_, Z_NO_FLUSH) != Z_OK) bad("compression failed");
        // Emptied as soon as it is full, because deflate without output room returns Z_BUF_ERROR,
        // which the check above treats as failure.
        if (deflater_.avail_out == 0) flush_image_data();
    }
}

void PngStitcher::flush_image_data() {
    const auto size = compressed_.size() - deflater_.avail_out;
    if (size > 0) write_chunk("IDAT", compressed_.data(), size);
    deflater_.next_out = compressed_.data();
    deflater_.avail_out = static_cast<uInt>(compressed_.size());
}

void PngStitcher::finish() {
    if (tiles_ == 0) bad("there are no tiles");
    if (tile_) bad("a tile was not written to its end");
    int status = Z_OK;
    // Z_FINISH gives Z_OK as long as it needs more output room. Flushing in each round also writes
    // the last, partly filled buffer.
    while (status != Z_STREAM_END) {
        status = ::deflate(&deflater_, Z_FINISH);
        if (status != Z_OK && status != Z_STREAM_END) bad("compression failed");
        flush_image_data();
    }
    write_chunk("IEND", nullptr, 0);
    // PNG limits the height to 31 bits; within that, the casts to 32 bits lose nothing.
    if (height_ > 0x7FFFFFFF) bad("the joined image is too tall for a PNG");
    // The checksum covers the chunk's type and data but not its length, so both are rebuilt here.
    // Apart from the height they must equal what open_output wrote.
    unsigned char header[4 + 13] = {'I', 'H', 'D', 'R'};
    put_u32(header + 4, width_);
    put_u32(header + 8, static_cast<std::uint32_t>(height_));
    header[12] = 8;
    header[13] = colour_type_;
    unsigned char field[4];
    put_u32(field, static_cast<std::uint32_t>(height_));
    out_.seekp(HEIGHT_AT);
    out_.write(reinterpret_cast<const char*>(field), 4);
    put_u32(field, static_cast<std::uint32_t>(::crc32(0, header, sizeof header)));
    out_.seekp(HEADER_CRC_AT);
    out_.write(reinterpret_cast<const char*>(field), 4);
    out_.close();
    // Checked after close, which writes out buffered bytes and can itself fail. finished_ is set
    // only afterwards, so on failure the destructor removes the file.
    check_written();
    finished_ = true;
}

void PngStitcher::write_chunk(const char* type, const unsigned char* data, std::size_t size) {
    unsigned char head[8];
    put_u32(head, static_cast<std::uint32_t>(size));
    std::memcpy(head + 4, type, 4);
    auto crc = ::crc32(0, head + 4, 4);
    if (size > 0) crc = ::crc32(crc, data, static_cast<uInt>(size));
    unsigned char tail[4];
    put_u32(tail, static_cast<std::uint32_t>(crc));
    out_.write(reinterpret_cast<const char*>(head), sizeof head);
    if (size > 0) out_.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out_.write(reinterpret_cast<const char*>(tail), sizeof tail);
    check_written();
}

void PngStitcher::check_written() {
    if (!out_) throw_write_failure(path_);
}

void throw_write_failure(const std::filesystem::path& path) {
    // Copied first, since the formatting below could change errno. Zero leaves the reason out of
    // the message.
    const int error = errno;
    throw DriverError(fmt::format("Cannot write the screenshot to {}{}", path.string(),
                                  error ? fmt::format(": {}", std::strerror(error)) : std::string()));
}

}  // namespace ostrelle::browser
