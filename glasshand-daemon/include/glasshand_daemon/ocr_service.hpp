// The daemon's view of the OCR service used by locate requests.
#pragma once

#include <glasshand_protocol/response.hpp>
#include <glasshand_protocol/result.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace glasshand_daemon::ocr {

// Recognised lines and the number of non-empty lines on the whole image.
using LinesResult = glasshand_protocol::Result<std::pair<std::vector<glasshand_protocol::OcrMatch>, std::uint32_t>>;

class OcrService {
public:
    virtual ~OcrService() = default;
    virtual LinesResult get_all_lines(std::span<const std::uint8_t> png) const = 0;
    virtual LinesResult find_text(std::span<const std::uint8_t> png, const std::string& text, bool pattern,
                                  bool ignore_case) const = 0;
};

// The process-wide service, created on the first call; null when it could not be created (never
// retried).
std::shared_ptr<const OcrService> get_ocr_service();

}  // namespace glasshand_daemon::ocr
