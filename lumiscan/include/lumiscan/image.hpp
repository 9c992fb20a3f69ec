// Image input of the OCR pipeline: a borrowed view of 8-bit pixels, PNG decoding, and the
// normalised greyscale input that detection and recognition read.
#pragma once

#include <glasshand_util/result.hpp>

#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace lumiscan {

template <class T, class E = std::string>
using Result = glasshand_util::Result<T, E>;
using glasshand_util::err;

// Asked between the pipeline's stages and between recognition batches: true ends the work early
// with the error kCancelled. An empty check never cancels.
using CancelCheck = std::function<bool()>;
inline constexpr const char* kCancelled = "cancelled";

enum class ImageSourceError { UnsupportedChannelCount, InvalidDataLength };

// "channel count is not 1, 3 or 4" / "data length is not a multiple of `width * height`".
std::string to_string(ImageSourceError e);
// "UnsupportedChannelCount" / "InvalidDataLength".
std::string debug_name(ImageSourceError e);

// A read-only view of interleaved 8-bit pixels: pixel (y, x) channel c lies at
// y * (width * channels) + x * channels + c. Channels: 1 grey, 3 RGB, 4 RGBA (alpha ignored).
class ImageSource {
public:
    // Infers the channel count from the byte count; refuses an empty image.
    static Result<ImageSource, ImageSourceError> from_bytes(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                                            std::uint32_t height);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::uint32_t channels() const { return channels_; }
    std::span<const std::uint8_t> bytes() const { return bytes_; }

private:
    ImageSource(std::span<const std::uint8_t> b, std::uint32_t w, std::uint32_t h, std::uint32_t c)
        : bytes_(b), width_(w), height_(h), channels_(c) {}
    std::span<const std::uint8_t> bytes_;
    std::uint32_t width_, height_, channels_;
};

// A decoded PNG: RGB bytes, alpha dropped (never blended into the colour).
struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgb;
};

// Decodes PNG file bytes as RGBA and keeps R, G, B. The error is libpng's message.
Result<DecodedImage> decode_png(std::span<const std::uint8_t> png);

// The prepared input: one channel of 32-bit floats [height, width], -0.5 black to +0.5 white.
struct PreparedInput {
    cv::Mat grey;  // CV_32FC1, continuous
    int width() const { return grey.cols; }
    int height() const { return grey.rows; }
};

// Grey = -0.5 + 0.299 R/255 + 0.587 G/255 + 0.114 B/255, each operation rounded on its own
// (a fourth channel is ignored); one channel: -0.5 + 1.0 * v/255.
Result<PreparedInput> prepare_image(const ImageSource& image);

}  // namespace lumiscan
