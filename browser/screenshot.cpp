#include "browser/screenshot.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "browser/png_stitch.hpp"
#include "browser/remote_value.hpp"
#include "browser/session.hpp"

namespace ostrelle::browser {

namespace json = boost::json;
namespace base64 = boost::beast::detail::base64;

namespace {

// Firefox refuses captures taller than this ("exceeds the maximum allowed screenshot height").
constexpr std::int64_t MAX_CAPTURE_HEIGHT = 65535;
constexpr std::int64_t TILE_HEIGHT = 16384;

std::string decode_base64(std::string_view text) {
    std::string out(base64::decoded_size(text.size()), '\0');
    const auto [written, read] = base64::decode(out.data(), text.data(), text.size());
    out.resize(written);
    return out;
}

std::int64_t int_field(const json::value& plain, std::string_view key) {
    const auto& value = plain.as_object().at(key);
    return value.is_double() ? static_cast<std::int64_t>(value.as_double()) : value.to_number<std::int64_t>();
}

task<std::string> capture(Session& session, const std::string& context, std::optional<json::object> clip) {
    json::object params{{"context", context}, {"origin", "document"}};
    if (clip) params["clip"] = std::move(*clip);
    const auto result = co_await session.command("browsingContext.captureScreenshot", std::move(params),
                                                 session.timings().screenshot_timeout);
    co_return decode_base64(result.at("data").as_string());
}

}  // namespace

task<void> capture_full_page(Session& session, const std::string& context, const std::filesystem::path& path) {
    const auto size = to_plain(co_await session.call_engine(context, "documentSize", {}, session.timings().command_timeout));
    const auto width = int_field(size, "width");
    const auto height = int_field(size, "height");
    std::string png;
    if (height <= MAX_CAPTURE_HEIGHT) {
        png = co_await capture(session, context, std::nullopt);
    } else {
        std::vector<std::string> tiles;
        for (std::int64_t top = 0; top < height; top += TILE_HEIGHT) {
            json::object clip{
                {"type", "box"}, {"x", 0}, {"y", top}, {"width", width}, {"height", std::min(TILE_HEIGHT, height - top)}};
            tiles.push_back(co_await capture(session, context, std::move(clip)));
        }
        png = stitch_png_vertically(tiles);
    }
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    out.close();
    if (!out) {
        // The reason (a full or read-only disk) is what a person acts on.
        const int error = errno;
        throw DriverError(fmt::format("Cannot write the screenshot to {}{}", path.string(),
                                      error ? fmt::format(": {}", std::strerror(error)) : std::string()));
    }
}

}  // namespace ostrelle::browser
