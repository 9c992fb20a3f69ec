#include "common.hpp"

#include "glasshand_daemon/image_codec.hpp"

namespace glasshand_daemon::handlers::screenshot {

using glasshand_protocol::ErrorCode;
using glasshand_protocol::ImageFormat;
using glasshand_protocol::ResponseData;

namespace {

constexpr int kJpegQuality = 75;

}  // namespace

}  // namespace glasshand_daemon::handlers::screenshot

namespace glasshand_daemon::handlers {

boost::asio::awaitable<Response> handle(glasshand_protocol::ScreenshotRequest request, DaemonContext ctx) {
    using namespace screenshot;
    rdp_session::DesktopImage image;
    {
        // Only the copy of the frame is taken under the session state's read lock: nothing waits
        // for the encode.
        auto session = ctx.session->get();
        if (!session) co_return not_connected();
        image = session->get_image_data();
    }
    if (image.data.size() < std::size_t{image.width} * image.height * 4)
        co_return Response::failure(ErrorCode::internal_error, "Failed to create image from decoded data");
    auto encoded = request.format == ImageFormat::png
                       ? encode_png(image.width, image.height, image.data)
                       : encode_jpeg(image.width, image.height, image.data, kJpegQuality);
    // The frame copy is not needed any more: free it before the Base64 text is built.
    std::vector<std::uint8_t>().swap(image.data);
    if (!encoded) co_return Response::failure(ErrorCode::internal_error, "Failed to encode image: " + encoded.error());
    co_return Response::ok(ResponseData::Screenshot{image.width, image.height,
                                                    std::string(glasshand_protocol::to_string(request.format)),
                                                    base64_encode(encoded.value())});
}

}  // namespace glasshand_daemon::handlers
