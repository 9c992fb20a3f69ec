// Text detection: runs the detection model at its fixed input size and turns the per-pixel text
// probabilities into rotated word rectangles.
#pragma once

#include "lumiscan/geometry.hpp"
#include "lumiscan/image.hpp"
#include "lumiscan/model.hpp"

#include <vector>

namespace lumiscan {

// "model run failed: {}" / "model output had unexpected type or shape: {}".
struct ModelRunError {
    enum class Kind { RunFailed, WrongOutput } kind;
    std::string detail;
    std::string message() const;
    std::string debug() const;  // "RunFailed(...)" / "WrongOutput(...)"
};

class TextDetector {
public:
    TextDetector(Model model, std::vector<Dim> input_shape)
        : model_(std::move(model)), shape_(std::move(input_shape)) {}

    float min_word_area = 100.0f;
    float pixel_threshold = 0.2f;

    // The model's text probability for every pixel of the input: [height, width].
    Result<cv::Mat> detect_text_pixels(const PreparedInput& input) const;

    const std::vector<Dim>& input_shape() const { return shape_; }
    const Model& model() const { return model_; }

private:
    Model model_;
    std::vector<Dim> shape_;
};

// Binarises (probability > threshold), traces outer borders in raster order, simplifies each
// (tolerance 2), takes its minimum-area rectangle, grows it by 3 on every side and keeps it when
// the grown area is at least `min_area`.
std::vector<RotatedRect> words_from_probabilities(const cv::Mat& probabilities, float threshold, float min_area);

}  // namespace lumiscan
