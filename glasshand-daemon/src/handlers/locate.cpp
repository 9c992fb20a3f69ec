#include "common.hpp"

#include "glasshand_daemon/image_codec.hpp"
#include "glasshand_daemon/ocr_service.hpp"

#include <spdlog/spdlog.h>

namespace glasshand_daemon::handlers::locate {

using glasshand_protocol::ErrorCode;
using glasshand_protocol::LocateResult;

boost::asio::awaitable<Response> handle(glasshand_protocol::LocateRequest request, std::shared_ptr<SessionSlot> slot) {
    spdlog::debug("Locate request: text='{}', pattern={}, ignore_case={}, all={}", request.text, request.pattern,
                  request.ignore_case, request.all);
    std::vector<std::uint8_t> png;
    {
        auto ref = co_await slot->lock();
        if (!*ref) co_return not_connected();
        auto image = (*ref)->get_image_data();
        if (image.data.size() < std::size_t{image.width} * image.height * 4)
            co_return Response::failure(ErrorCode::internal_error, "Failed to create image from desktop data");
        auto encoded = encode_png(image.width, image.height, image.data);
        if (!encoded)
            co_return Response::failure(ErrorCode::internal_error, "Failed to encode image: " + encoded.error());
        png = std::move(encoded).value();
    }
    auto service = ocr::get_ocr_service();
    if (!service)
        co_return Response::failure(ErrorCode::internal_error,
                                    "OCR service not available. Make sure OCR models are installed.");
    auto result = request.all ? service->get_all_lines(png)
                              : service->find_text(png, request.text, request.pattern, request.ignore_case);
    if (!result) co_return Response::failure(ErrorCode::internal_error, "OCR failed: " + result.error());
    auto& [matches, total] = result.value();
    spdlog::debug("Found {} lines out of {} total", matches.size(), total);
    co_return Response::ok(LocateResult{std::move(matches), total});
}

}  // namespace glasshand_daemon::handlers::locate
