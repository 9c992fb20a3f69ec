// Helpers shared by the pipeline tests: fixture models, synthetic images and word rectangles.
#pragma once

#include "lumiscan/ocr_engine.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumiscan::testing {

inline std::string fixture(const std::string& name) { return std::string(LUMISCAN_FIXTURES) + "/" + name; }

inline Model load_fixture(const std::string& name) {
    auto m = Model::load_file(fixture(name));
    if (!m) throw std::runtime_error(name + ": " + m.error());
    return std::move(m).value();
}

// An axis-aligned word rectangle from its box.
inline RotatedRect word(float left, float top, float right, float bottom) {
    return RotatedRect{{(left + right) / 2, (top + bottom) / 2}, {0, 1}, right - left, bottom - top};
}

// A recognised line: its text and its first character's box.
struct Recognised {
    std::string text;
    IntRect first_char;
    bool operator==(const Recognised&) const = default;
};

// The whole pipeline on `image`: the lines it recognises, in order.
inline std::vector<Recognised> recognise(const OcrEngine& engine, const ImageSource& image) {
    auto input = engine.prepare_input(image).value();
    auto words = engine.detect_words(input).value();
    auto lines = engine.find_text_lines(input, words);
    auto text = engine.recognize_text(input, lines);
    if (!text) throw std::runtime_error(text.error());
    std::vector<Recognised> out;
    for (const auto& l : text.value())
        if (l) out.push_back({l->text(), l->chars.front().box});
    return out;
}

// A black RGB image with white filled boxes [left, right) x [top, bottom).
struct Canvas {
    std::uint32_t width, height;
    std::vector<std::uint8_t> rgb;
    Canvas(std::uint32_t w, std::uint32_t h) : width(w), height(h), rgb(std::size_t(w) * h * 3, 0) {}
    void fill(int left, int top, int right, int bottom, std::uint8_t v = 255) {
        for (int y = top; y < bottom; ++y)
            for (int x = left; x < right; ++x) std::memset(&rgb[(std::size_t(y) * width + x) * 3], v, 3);
    }
    // A "word" of `bars` white bars 6 px wide, 16 px high, 12 px apart (one "A" each).
    void bars(int left, int top, int bars) {
        for (int i = 0; i < bars; ++i) fill(left + 12 * i, top, left + 12 * i + 6, top + 16);
    }
    ImageSource view() const { return ImageSource::from_bytes(rgb, width, height).value(); }
};

// A grey image of pseudo-random levels in [-0.5, 0.5]: neighbouring pixels differ, so every way of
// resampling gives its own result.
inline cv::Mat noise(int width, int height, unsigned seed) {
    cv::Mat m(height, width, CV_32F);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            seed = seed * 1103515245u + 12345u;
            m.at<float>(y, x) = static_cast<float>((seed >> 16) % 256) / 255.0f - 0.5f;
        }
    return m;
}

// Bilinear resampling with half-pixel centres: output pixel i samples input position
// (i + 0.5) * in / out - 0.5, clamped to the first and last pixel.
inline cv::Mat half_pixel_bilinear(const cv::Mat& src, int width, int height) {
    auto sample = [](int i, int in, int out, int& lo, float& t) {
        const double pos = (i + 0.5) * in / out - 0.5;
        lo = static_cast<int>(std::floor(pos));
        t = static_cast<float>(pos - lo);
        if (lo < 0) lo = 0, t = 0;
        if (lo >= in - 1) lo = in - 1, t = 0;
    };
    cv::Mat out(height, width, CV_32F);
    for (int y = 0; y < height; ++y) {
        int y0;
        float ty;
        sample(y, src.rows, height, y0, ty);
        const int y1 = std::min(y0 + 1, src.rows - 1);
        for (int x = 0; x < width; ++x) {
            int x0;
            float tx;
            sample(x, src.cols, width, x0, tx);
            const int x1 = std::min(x0 + 1, src.cols - 1);
            const float top = src.at<float>(y0, x0) * (1 - tx) + src.at<float>(y0, x1) * tx;
            const float bottom = src.at<float>(y1, x0) * (1 - tx) + src.at<float>(y1, x1) * tx;
            out.at<float>(y, x) = top * (1 - ty) + bottom * ty;
        }
    }
    return out;
}

inline std::vector<std::uint8_t> encode_png_rgba(std::uint32_t w, std::uint32_t h,
                                                 const std::vector<std::uint8_t>& rgba) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr))
        throw std::runtime_error("png size");
    std::vector<std::uint8_t> out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr))
        throw std::runtime_error("png");
    out.resize(size);
    return out;
}

}  // namespace lumiscan::testing
