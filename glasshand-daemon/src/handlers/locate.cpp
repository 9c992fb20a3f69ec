#include "common.hpp"

#include "glasshand_daemon/ocr/service.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <cctype>
#include <new>
#include <string_view>

namespace glasshand_daemon::handlers::locate {

namespace asio = boost::asio;
using glasshand_protocol::ErrorCode;
using glasshand_protocol::LocateResult;

namespace {

Response shutting_down() {
    spdlog::info("Locate cancelled: the daemon is shutting down");
    return Response::failure(ErrorCode::internal_error, "Locate cancelled: the daemon is shutting down");
}

// Runs on the OCR pool: loads the service on first use and recognises the frame. Stops early once
// the daemon is ending, or once `client_gone` answers true, as nobody waits for the answer any more.
Response recognise(rdp_session::DesktopImage image, const glasshand_protocol::LocateRequest& request,
                   const ocr::Jobs& jobs, const ocr::CancelCheck& client_gone) {
    if (jobs.closed()) return shutting_down();
    auto service = ocr::get_ocr_service();
    if (!service)
        return Response::failure(ErrorCode::internal_error,
                                 "OCR service not available. Make sure OCR models are installed.");
    const ocr::RecognitionScope running(service);
    ocr::RgbaImage frame{image.width, image.height, std::move(image.data)};
    // Once the daemon is ending, its connections' descriptors are not asked about any more.
    const ocr::CancelCheck cancelled = [&] { return jobs.closed() || (client_gone && client_gone()); };
    auto result = request.all ? service->get_all_lines(std::move(frame), cancelled)
                              : service->find_text(std::move(frame), request.text, request.pattern, request.ignore_case,
                                                   cancelled);
    if (!result && jobs.closed()) return shutting_down();
    if (!result && client_gone && client_gone()) {
        spdlog::info("Locate cancelled: its client closed the connection");
        return Response::failure(ErrorCode::internal_error, "Locate cancelled: the client closed its connection");
    }
    if (!result) return Response::failure(ErrorCode::internal_error, "OCR failed: " + result.error());
    auto& [matches, total] = result.value();
    spdlog::debug("Found {} lines out of {} total", matches.size(), total);
    return Response::ok(LocateResult{std::move(matches), total});
}

Response failed(std::string_view reason) {
    spdlog::error("Locate failed: {}", reason);
    return Response::failure(ErrorCode::internal_error, "OCR failed: " + std::string(reason));
}

// `recognise` with whatever it throws (an allocation failure, an error of the image library) turned
// into an answer: an exception must never reach the pool, where it would end the whole daemon.
template <class Recognise>
Response answer_of(Recognise&& recognise) {
    try {
        return recognise();
    } catch (const std::bad_alloc&) {
        return failed("out of memory");
    } catch (const std::exception& e) {
        std::string_view reason = e.what();
        while (!reason.empty() && std::isspace(static_cast<unsigned char>(reason.back()))) reason.remove_suffix(1);
        return failed(reason);
    } catch (...) {
        return failed("unknown error");
    }
}

// Counts a job out of `jobs` when it ends without having done so itself.
class CountOut {
public:
    explicit CountOut(ocr::Jobs& jobs) : jobs_(jobs) {}
    ~CountOut() {
        if (!done_) (void)jobs_.leave({});
    }
    CountOut(const CountOut&) = delete;
    CountOut& operator=(const CountOut&) = delete;
    void done() { done_ = true; }

private:
    ocr::Jobs& jobs_;
    bool done_ = false;
};

// Recognises on the OCR pool (off the daemon's I/O threads: a long recognition never stalls other
// connections) and resumes the caller with the answer through `handler`. The job, counted in by the
// caller, is counted out of `jobs` only once its answer has been posted to the caller's executor,
// so the daemon's end can wait for it before its I/O context goes; it is counted out on every other
// path too. A job that has not handed its answer back keeps the caller's handler for good:
// destroying it here would touch the caller's context from the pool.
template <class Handler>
void start_recognition(Handler handler, std::shared_ptr<ocr::Jobs> jobs, rdp_session::DesktopImage image,
                       glasshand_protocol::LocateRequest request, ocr::CancelCheck client_gone) {
    struct Caller {
        Handler resume;
        asio::any_io_executor work;  // keeps the caller's context running until the answer is there
    };
    auto tracked = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto caller = std::make_unique<Caller>(Caller{std::move(handler), std::move(tracked)});
    asio::post(ocr::executor(), [caller = std::move(caller), jobs = std::move(jobs), image = std::move(image),
                                 request = std::move(request), client_gone = std::move(client_gone)]() mutable {
        bool handed_back = false;
        CountOut count_out(*jobs);
        try {
            auto response = answer_of([&] { return recognise(std::move(image), request, *jobs, client_gone); });
            count_out.done();  // leave() counts the job out whatever happens inside it
            handed_back = jobs->leave([&] {
                const auto work = std::move(caller->work);
                asio::post(work, [resume = std::move(caller->resume), response = std::move(response)]() mutable {
                    std::move(resume)(std::move(response));
                });
            });
        } catch (...) {
            // Not even the error answer could be made or handed back (out of memory).
            spdlog::error("A locate answer could not be handed back");
        }
        if (!handed_back) (void)caller.release();
    });
}

asio::awaitable<Response> recognise_on_pool(std::shared_ptr<ocr::Jobs> jobs, rdp_session::DesktopImage image,
                                            glasshand_protocol::LocateRequest request, ocr::CancelCheck client_gone) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Response)>(
        [](auto handler, auto&&... args) { start_recognition(std::move(handler), std::move(args)...); },
        asio::use_awaitable, std::move(jobs), std::move(image), std::move(request), std::move(client_gone));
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
    if (!ctx.ocr_jobs->enter()) co_return shutting_down();
    co_return co_await recognise_on_pool(ctx.ocr_jobs, std::move(image), std::move(request), ctx.client_gone);
}

}  // namespace glasshand_daemon::handlers
