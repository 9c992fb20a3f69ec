// The daemon's view of the OCR service used by locate requests.
#pragma once

#include <glasshand_protocol/response.hpp>
#include <glasshand_protocol/result.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace glasshand_daemon::ocr {

// Recognised lines and the number of non-empty lines on the whole image.
using LinesResult = glasshand_protocol::Result<std::pair<std::vector<glasshand_protocol::OcrMatch>, std::uint32_t>>;

// A desktop frame: rows of width * 4 bytes (R, G, B, A).
struct RgbaView {
    std::uint32_t width;
    std::uint32_t height;
    std::span<const std::uint8_t> rgba;
};

class OcrService {
public:
    virtual ~OcrService() = default;
    virtual LinesResult get_all_lines(RgbaView image) const = 0;
    virtual LinesResult find_text(RgbaView image, const std::string& text, bool pattern, bool ignore_case) const = 0;
};

// The process-wide service, created on the first call; null when it could not be created (never
// retried). Blocks while the models load: call it from executor(), not from an I/O thread.
std::shared_ptr<const OcrService> get_ocr_service();

// The OCR module's own small thread pool, so that recognition never holds the daemon's I/O threads.
boost::asio::any_io_executor executor();

}  // namespace glasshand_daemon::ocr
