#include "common.hpp"

#include "glasshand_daemon/ocr/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

namespace glasshand_daemon::handlers::locate {

using glasshand_protocol::ErrorCode;
using glasshand_protocol::LocateResult;

namespace {

// Runs on the OCR pool: loads the service on first use and recognises the frame. Stops early once
// `client_gone` answers true, as nobody waits for the answer any more.
Response recognise(rdp_session::DesktopImage image, const glasshand_protocol::LocateRequest& request,
                   const ocr::CancelCheck& client_gone) {
    auto service = ocr::get_ocr_service();
    if (!service)
        return Response::failure(ErrorCode::internal_error,
                                 "OCR service not available. Make sure OCR models are installed.");
    const ocr::RecognitionScope running(service);
    ocr::RgbaImage frame{image.width, image.height, std::move(image.data)};
    auto result = request.all ? service->get_all_lines(std::move(frame), client_gone)
                              : service->find_text(std::move(frame), request.text, request.pattern, request.ignore_case,
                                                   client_gone);
    if (!result && client_gone && client_gone()) {
        spdlog::info("Locate cancelled: its client closed the connection");
        return Response::failure(ErrorCode::internal_error, "Locate cancelled: the client closed its connection");
    }
    if (!result) return Response::failure(ErrorCode::internal_error, "OCR failed: " + result.error());
    auto& [matches, total] = result.value();
    spdlog::debug("Found {} lines out of {} total", matches.size(), total);
    return Response::ok(LocateResult{std::move(matches), total});
}

// Parameters by value: the coroutine frame owns them while it runs on the pool.
boost::asio::awaitable<Response> recognise_on_pool(rdp_session::DesktopImage image,
                                                   glasshand_protocol::LocateRequest request,
                                                   ocr::CancelCheck client_gone) {
    co_return recognise(std::move(image), request, client_gone);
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
        // Recognition works on a copy of the frame.
        auto session = ctx.session->get();
        if (!session) co_return not_connected();
        image = session->get_image_data();
    }
    if (image.data.size() < std::size_t{image.width} * image.height * 4)
        co_return Response::failure(ErrorCode::internal_error, "Failed to create image from desktop data");
    // Off the daemon's I/O threads: a long recognition never stalls other connections. (Named
    // steps rather than one expression: GCC 12 destroys a lambda temporary inside co_await twice.)
    auto work = recognise_on_pool(std::move(image), std::move(request), ctx.client_gone);
    auto done = boost::asio::co_spawn(ocr::executor(), std::move(work), boost::asio::use_awaitable);
    co_return co_await std::move(done);
}

}  // namespace glasshand_daemon::handlers
