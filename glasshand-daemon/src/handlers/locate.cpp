#include "common.hpp"

#include "glasshand_daemon/ocr/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

namespace glasshand_daemon::handlers::locate {

using glasshand_protocol::ErrorCode;
using glasshand_protocol::LocateResult;

namespace {

// Runs on the OCR pool: loads the service on first use and recognises the frame.
Response recognise(const rdp_session::DesktopImage& image, const glasshand_protocol::LocateRequest& request) {
    auto service = ocr::get_ocr_service();
    if (!service)
        return Response::failure(ErrorCode::internal_error,
                                 "OCR service not available. Make sure OCR models are installed.");
    const ocr::RgbaView view{image.width, image.height, image.data};
    auto result = request.all ? service->get_all_lines(view)
                              : service->find_text(view, request.text, request.pattern, request.ignore_case);
    if (!result) return Response::failure(ErrorCode::internal_error, "OCR failed: " + result.error());
    auto& [matches, total] = result.value();
    spdlog::debug("Found {} lines out of {} total", matches.size(), total);
    return Response::ok(LocateResult{std::move(matches), total});
}

// Parameters by value: the coroutine frame owns them while it runs on the pool.
boost::asio::awaitable<Response> recognise_on_pool(rdp_session::DesktopImage image,
                                                   glasshand_protocol::LocateRequest request) {
    co_return recognise(image, request);
}

}  // namespace

}  // namespace glasshand_daemon::handlers::locate

namespace glasshand_daemon::handlers {

boost::asio::awaitable<Response> handle(glasshand_protocol::LocateRequest request, DaemonContext ctx) {
    using namespace locate;
    spdlog::debug("Locate request: text='{}', pattern={}, ignore_case={}, all={}", request.text, request.pattern,
                  request.ignore_case, request.all);
    rdp_session::DesktopImage image;
    {
        // The session lock covers the frame copy only; recognition runs without it.
        auto ref = co_await ctx.session->lock();
        if (!*ref) co_return not_connected();
        image = (*ref)->get_image_data();
    }
    if (image.data.size() < std::size_t{image.width} * image.height * 4)
        co_return Response::failure(ErrorCode::internal_error, "Failed to create image from desktop data");
    // Off the daemon's I/O threads: a long recognition never stalls other connections. (Named
    // steps rather than one expression: GCC 12 destroys a lambda temporary inside co_await twice.)
    auto work = recognise_on_pool(std::move(image), std::move(request));
    auto done = boost::asio::co_spawn(ocr::executor(), std::move(work), boost::asio::use_awaitable);
    co_return co_await std::move(done);
}

}  // namespace glasshand_daemon::handlers
