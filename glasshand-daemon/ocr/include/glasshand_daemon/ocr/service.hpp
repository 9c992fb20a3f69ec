// The daemon's view of the OCR service used by locate requests.
#pragma once

#include <glasshand_protocol/response.hpp>
#include <glasshand_protocol/result.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace glasshand_daemon::ocr {

// Recognised lines and the number of non-empty lines on the whole image.
using LinesResult = glasshand_protocol::Result<std::pair<std::vector<glasshand_protocol::OcrMatch>, std::uint32_t>>;

// A desktop frame: rows of width * 4 bytes (R, G, B, A). Recognition takes it over, so a large
// frame is not kept beside the pipeline's own copies.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// Asked between the stages of a recognition and between its batches: true stops it.
using CancelCheck = std::function<bool()>;

// A frame of more pixels than this (3840 x 2160) is scaled down to fit before recognition, and the
// boxes are scaled back to desktop pixels: the detection model reads 1920 x 1088 whatever the size,
// and the pipeline's buffers grow with the frame (an 8192 x 8192 desktop took 1.9 GB unscaled).
inline constexpr std::uint64_t kMaxRecognisedPixels = std::uint64_t{3840} * 2160;

// The error of a recognition stopped by its CancelCheck.
inline constexpr const char* kRecognitionCancelled = "Recognition cancelled";

class OcrService {
public:
    virtual ~OcrService() = default;
    virtual LinesResult get_all_lines(RgbaImage image, const CancelCheck& cancelled = {}) const = 0;
    virtual LinesResult find_text(RgbaImage image, const std::string& text, bool pattern, bool ignore_case,
                                  const CancelCheck& cancelled = {}) const = 0;
    // Gives back the working memory that recognitions keep for the next one (the models' networks
    // with their buffers); the next recognition builds it again.
    virtual void release_memory() const = 0;
    // Networks the service holds now, in use or idle (none after release_memory).
    virtual std::size_t networks() const = 0;
};

// The process-wide service, created on the first call; null when it could not be created (never
// retried). Blocks while the models load: call it from executor(), not from an I/O thread.
std::shared_ptr<const OcrService> get_ocr_service();

// Makes OpenCV's parallel loops run on threads of the OCR module's own, started once and done
// without when they cannot start; no library then starts threads in the daemon that could end it
// when no thread can be started. Call it at the daemon's start, before any other thread runs.
void use_own_loop_threads();

// The OCR module's own small thread pool, so that recognition never holds the daemon's I/O threads.
boost::asio::any_io_executor executor();

// The recognitions one daemon has handed to executor(). A recognition hands its answer back
// through the daemon's I/O context, so the daemon's end closes them before that context goes:
// recognitions under way stop at their next check, new ones are refused, and the daemon waits
// until each has handed its answer back.
class Jobs {
public:
    // Counts a job in; false once closed (the job must not start).
    bool enter();
    // Counts the job out after running `hand_back`, which gives its answer to the daemon's I/O
    // context. When the daemon has stopped waiting for its jobs, that context may be gone:
    // `hand_back` is not run then, and the answer must never reach that context (false). The job
    // is counted out also when `hand_back` is empty (no answer: false) or throws.
    bool leave(const std::function<void()>& hand_back);
    // True once closed: a recognition under way stops.
    bool closed() const { return closed_.load(); }
    // Jobs counted in and not yet out.
    std::size_t running() const;
    // Closes and waits up to `limit` until every job has left; false when some are still under way
    // (they never hand their answers back).
    bool close_and_wait(std::chrono::milliseconds limit);

private:
    mutable std::mutex mutex_;
    std::condition_variable left_;
    std::size_t running_ = 0;
    std::atomic<bool> closed_{false};
    bool given_up_ = false;
};

// Held by each recognition on executor(). When the last one ends and none follows within the
// release delay, the service's working memory and the C heap's free pages go back to the system,
// so an idle daemon stays near its size without OCR.
class RecognitionScope {
public:
    explicit RecognitionScope(std::shared_ptr<const OcrService> service);
    ~RecognitionScope();
    RecognitionScope(const RecognitionScope&) = delete;
    RecognitionScope& operator=(const RecognitionScope&) = delete;

private:
    std::shared_ptr<const OcrService> service_;
};

// How long the OCR stays idle before its memory is given back (default 2 s; tests shorten it).
void set_release_delay(std::chrono::milliseconds delay);
// How many times the memory has been given back since the process started.
std::uint64_t memory_releases();

}  // namespace glasshand_daemon::ocr
