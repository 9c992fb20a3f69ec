/*
 * Turns a prepared grey image into a per-pixel text probability map by running the detection
 * network, then turns such a map into rotated word rectangles. detect_text_pixels fits the image
 * to the model's fixed input size, runs a leased network and maps the output back to the input's
 * size. words_from_probabilities thresholds a map, traces its outer borders, simplifies them and
 * fits a minimum-area rectangle around each.
 */
#include "lumiscan/detection.hpp"

#include <opencv2/imgproc.hpp>

#include <limits>
#include <sstream>

namespace lumiscan {

std::string ModelRunError::message() const {
    return kind == Kind::RunFailed ? "model run failed: " + detail
                                   : "model output had unexpected type or shape: " + detail;
}

std::string ModelRunError::debug() const {
    return (kind == Kind::RunFailed ? "RunFailed(" : "WrongOutput(") + detail + ")";
}

namespace {
std::string shape_text(const cv::Mat& m) {
    std::ostringstream os;
    os << '[';
    for (int i = 0; i < m.dims; ++i) os << (i ? ", " : "") << m.size[i];
    os << ']';
    return os.str();
}
}  // namespace

Result<cv::Mat> TextDetector::detect_text_pixels(const PreparedInput& input) const {
    // A usable dimension is known, positive and fits an int, as cv::Mat sizes need.
    auto fixed = [](const Dim& d) { return d && *d > 0 && *d <= std::numeric_limits<int>::max(); };
    if (shape_.size() != 4 || !fixed(shape_[2]) || !fixed(shape_[3])) return err("failed to get model dims");
    const int hm = static_cast<int>(*shape_[2]), wm = static_cast<int>(*shape_[3]);
    const int h = input.height(), w = input.width();
    if (h <= 0 || w <= 0) return err("empty input image");
    // Smaller inputs are padded on the bottom and right with -0.5 rather than stretched; e.g. a
    // 600x800 input for a 1024x1024 model gets 424 rows and 224 columns of padding and needs no
    // resize.
    const int pad_bottom = std::max(hm - h, 0), pad_right = std::max(wm - w, 0);
    try {
        cv::Mat image = input.grey;
        if (pad_bottom > 0 || pad_right > 0)
            cv::copyMakeBorder(image, image, 0, pad_bottom, 0, pad_right, cv::BORDER_CONSTANT, cv::Scalar(-0.5));
        if (image.rows != hm || image.cols != wm) {
            cv::Mat scaled;
            cv::resize(image, scaled, cv::Size(wm, hm), 0, 0, cv::INTER_LINEAR);
            image = scaled;
        }
        // The blob below wraps this pixel buffer without copying, so its rows must be contiguous.
        if (!image.isContinuous()) image = image.clone();
        const int blob_shape[] = {1, 1, hm, wm};
        cv::Mat blob(4, blob_shape, CV_32F, image.data);
        cv::Mat out;
        {
            auto lease = model_.lease();
            lease.net().setInput(blob);
            // Cloning gives the output its own storage before the lease hands the network back at
            // the end of this block.
            out = lease.net().forward().clone();
        }
        // Refuse anything but one batch entry and one channel at the model's size before cropping.
        if (out.type() != CV_32F || out.dims != 4 || out.size[0] != 1 || out.size[1] != 1 || out.size[2] != hm ||
            out.size[3] != wm)
            return err(ModelRunError{ModelRunError::Kind::WrongOutput,
                                     "expected detection output [1, 1, " + std::to_string(hm) + ", " +
                                         std::to_string(wm) + "] of 32-bit floats but it has " + shape_text(out)}
                           .message());
        cv::Mat probs(hm, wm, CV_32F, out.data);
        // Only the region that held image pixels is kept, then scaled back to the input's height
        // and width.
        cv::Mat kept = probs(cv::Rect(0, 0, wm - pad_right, hm - pad_bottom));
        cv::Mat result;
        cv::resize(kept, result, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
        return result;
    } catch (const cv::Exception& e) {
        return err(std::string(e.what()));
    }
}

std::vector<RotatedRect> words_from_probabilities(const cv::Mat& probabilities, float threshold, float min_area) {
    cv::Mat mask(probabilities.rows, probabilities.cols, CV_8U);
    for (int y = 0; y < probabilities.rows; ++y) {
        const float* p = probabilities.ptr<float>(y);
        std::uint8_t* m = mask.ptr<std::uint8_t>(y);
        for (int x = 0; x < probabilities.cols; ++x) m[x] = p[x] > threshold ? 1 : 0;
    }
    std::vector<RotatedRect> words;
    for (const auto& border : outer_borders(mask)) {
        auto rect = min_area_rect(simplify_closed(border, 2.0f));
        if (!rect) continue;
        // Each side grows by 6 before the area test, so a 10x4 fit becomes 16x10 with area 160.
        rect->width += 6.0f;
        rect->height += 6.0f;
        if (rect->width * rect->height >= min_area) words.push_back(*rect);
    }
    return words;
}

}  // namespace lumiscan
