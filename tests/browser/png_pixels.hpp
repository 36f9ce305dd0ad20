#pragma once
// Reads PNG pictures with libpng, a reader independent of ours, so that tests compare
// what a viewer would show.
#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ostrelle::browser::testing {

struct Pixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<unsigned char> rgba;  // width * 4 bytes a row, top to bottom
    std::string error;                // libpng's complaint; empty when the picture read well

    bool operator==(const Pixels&) const = default;
};

inline Pixels read_png(const std::string& bytes) {
    Pixels out;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        image.format = PNG_FORMAT_RGBA;
        out.rgba.resize(PNG_IMAGE_SIZE(image));
        if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
            out.width = image.width;
            out.height = image.height;
            return out;
        }
    }
    out.error = image.message;
    out.rgba.clear();
    png_image_free(&image);
    return out;
}

}  // namespace ostrelle::browser::testing
