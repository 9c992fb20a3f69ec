// The OCR engine: input preparation, word detection, layout analysis and line recognition.
#pragma once

#include "lumiscan/detection.hpp"
#include "lumiscan/image.hpp"
#include "lumiscan/layout.hpp"
#include "lumiscan/recognition.hpp"

#include <optional>
#include <string>

namespace lumiscan {

class OcrEngine {
public:
    // Builds the engine from the optional detection and recognition models (default alphabet).
    static Result<OcrEngine> create(std::optional<Model> detection, std::optional<Model> recognition);

    Result<PreparedInput> prepare_input(const ImageSource& image) const { return prepare_image(image); }
    Result<std::vector<RotatedRect>> detect_words(const PreparedInput& input) const;
    std::vector<Line> find_text_lines(const PreparedInput&, const std::vector<RotatedRect>& words) const {
        return lumiscan::find_text_lines(words);
    }
    Result<std::vector<std::optional<TextLine>>> recognize_text(const PreparedInput& input,
                                                                const std::vector<Line>& lines,
                                                                const CancelCheck& cancelled = {}) const;

    // Drops the models' idle networks with their working buffers, which hold most of the memory a
    // run needs; the next run builds them again.
    void release_memory() const;

    const std::string& alphabet() const { return alphabet_; }
    const std::optional<TextDetector>& detector() const { return detector_; }
    const std::optional<TextRecognizer>& recognizer() const { return recognizer_; }

private:
    std::string alphabet_;
    std::optional<TextDetector> detector_;
    std::optional<TextRecognizer> recognizer_;
};

}  // namespace lumiscan
