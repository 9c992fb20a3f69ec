// Used while the daemon is built without the OCR pipeline: the service is never available.
#include "glasshand_daemon/ocr/service.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

namespace glasshand_daemon::ocr {

void use_own_loop_threads() {}  // no OpenCV in this build

std::shared_ptr<const OcrService> get_ocr_service() {
    static std::once_flag once;
    std::call_once(once, [] { spdlog::error("Failed to find OCR models: OCR is not available in this build"); });
    return nullptr;
}

}  // namespace glasshand_daemon::ocr
