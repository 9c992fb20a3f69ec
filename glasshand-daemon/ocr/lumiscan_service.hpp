// The OCR service behind locate requests: model discovery, the once-only service, the assembly of
// recognised lines into matches and the text filter with its wildcard matcher.
#pragma once

#include "glasshand_daemon/ocr/service.hpp"

#include <lumiscan/recognition.hpp>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace glasshand_daemon::ocr {

inline constexpr const char* kDetectionModelFile = "text-detection.onnx";
inline constexpr const char* kRecognitionModelFile = "text-recognition.onnx";

// The path in double quotes with backslashes, quotes and control characters escaped.
std::string quoted_path(const std::filesystem::path& path);

// `models` beside the directory that holds the executable (D/bin/glasshand -> D/models), when both
// model files are there.
glasshand_protocol::Result<std::filesystem::path> find_models_dir_for(const std::filesystem::path& executable);
// The same for the running executable.
glasshand_protocol::Result<std::filesystem::path> find_models_dir();

// Loads both models from `dir` and builds the engine.
glasshand_protocol::Result<std::shared_ptr<const OcrService>> create_service(const std::filesystem::path& dir);

// A cell that runs its initialiser exactly once, also when it throws (the cell then stays empty);
// callers that arrive meanwhile wait for the outcome.
class ServiceCell {
public:
    using Factory = std::function<std::shared_ptr<const OcrService>()>;
    std::shared_ptr<const OcrService> get(const Factory& create);

private:
    std::mutex mutex_;
    bool done_ = false;
    std::shared_ptr<const OcrService> value_;
};

// The size a frame is recognised at: none when it is within kMaxRecognisedPixels, otherwise the frame
// scaled by one factor both ways to fit.
std::optional<std::pair<std::uint32_t, std::uint32_t>> recognised_size(std::uint32_t width, std::uint32_t height);

// A match found on a scaled frame, in desktop pixels (edges scaled and rounded, centre recomputed).
glasshand_protocol::OcrMatch to_desktop(const glasshand_protocol::OcrMatch& match, double scale_x, double scale_y);

// Whole-text wildcard match over Unicode scalar values: "*" any run, "?" one character.
bool glob_match(std::string_view pattern, std::string_view text);

// One match per recognised line with text (absent and blank lines skipped), boxed by its words.
std::vector<glasshand_protocol::OcrMatch> matches_from_lines(
    const std::vector<std::optional<lumiscan::TextLine>>& lines);

// The matches whose text contains `text` (or matches it as a pattern), optionally ignoring case.
std::vector<glasshand_protocol::OcrMatch> filter_matches(const std::vector<glasshand_protocol::OcrMatch>& matches,
                                                         const std::string& text, bool pattern, bool ignore_case);

}  // namespace glasshand_daemon::ocr
