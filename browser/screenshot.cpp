// Full-page PNG captures, in tiles for pages taller than Firefox captures at once.
#include "browser/screenshot.hpp"

#include <cerrno>
#include <fstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/json.hpp>

#include "browser/png_stitch.hpp"
#include "browser/realm.hpp"
#include "browser/remote_value.hpp"
#include "browser/session.hpp"

namespace ostrelle::browser {

namespace json = boost::json;
namespace base64 = boost::beast::detail::base64;

namespace {

// Taller pages are captured in tiles of this height and joined as they come, which
// bounds the memory a capture takes (Firefox refuses single captures over 65,535 px).
constexpr std::int64_t TILE_HEIGHT = 16384;
// Rows joined between two turns of the event loop, so that the loop's other tasks and
// the next tile's answer are not held up.
constexpr std::size_t ROWS_PER_SLICE = 512;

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

task<std::string> capture_tile(Session& session, const std::string& context, std::int64_t width, std::int64_t top,
                               std::int64_t height) {
    json::object clip{{"type", "box"}, {"x", 0}, {"y", top}, {"width", width}, {"height", std::min(TILE_HEIGHT, height - top)}};
    co_return co_await capture(session, context, std::move(clip));
}

task<void> join(PngStitcher& stitcher, std::string tile) {
    stitcher.add_tile(std::move(tile));
    const auto executor = co_await asio::this_coro::executor;
    while (stitcher.write_rows(ROWS_PER_SLICE)) co_await asio::post(executor, asio::use_awaitable);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw_write_failure(path);
}

}  // namespace

task<void> capture_full_page(Realm& realm, const std::filesystem::path& path) {
    auto& session = realm.session();
    const auto& context = realm.context();
    const auto size = to_plain(co_await realm.call_engine("documentSize", {}));
    const auto width = int_field(size, "width");
    const auto height = int_field(size, "height");
    if (height <= TILE_HEIGHT) {
        write_file(path, co_await capture(session, context, std::nullopt));
        co_return;
    }
    using namespace asio::experimental::awaitable_operators;
    PngStitcher stitcher(path);
    auto tile = co_await capture_tile(session, context, width, 0, height);
    for (std::int64_t top = TILE_HEIGHT; top < height; top += TILE_HEIGHT) {
        // Firefox renders the next tile while this one is joined.
        tile = co_await (capture_tile(session, context, width, top, height) && join(stitcher, std::move(tile)));
    }
    co_await join(stitcher, std::move(tile));
    stitcher.finish();
}

}  // namespace ostrelle::browser
