/*
 * Validates raw pixel buffers, decodes PNG data to 8-bit RGB, and converts an image into the float
 * grey plane that detection reads. from_bytes infers the channel count from the buffer length,
 * decode_png goes through libpng's simplified API, and prepare_image maps each pixel to a weighted
 * luminance shifted down by 0.5.
 */
#include "lumiscan/image.hpp"

#include <png.h>

#include <array>
#include <cstring>
#include <limits>

namespace lumiscan {

std::string to_string(ImageSourceError e) {
    switch (e) {
        case ImageSourceError::UnsupportedChannelCount: return "channel count is not 1, 3 or 4";
        case ImageSourceError::InvalidDataLength: return "data length is not a multiple of `width * height`";
    }
    return "unknown image source error";
}

std::string debug_name(ImageSourceError e) {
    return e == ImageSourceError::UnsupportedChannelCount ? "UnsupportedChannelCount" : "InvalidDataLength";
}

Result<ImageSource, ImageSourceError> ImageSource::from_bytes(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                                              std::uint32_t height) {
    // The pixel count is a 32-bit product, as the view's callers compute it.
    const std::uint32_t pixels = width * height;
    // A zero width or height is reported as UnsupportedChannelCount.
    if (pixels == 0) return err(ImageSourceError::UnsupportedChannelCount);
    // A product that wrapped can never describe the bytes in hand.
    if (std::uint64_t{width} * height != pixels) return err(ImageSourceError::InvalidDataLength);
    if (bytes.size() % pixels != 0) return err(ImageSourceError::InvalidDataLength);
    // E.g. a 4x2 image with 24 bytes has 3 channels, while 20 bytes fails the multiple test.
    const auto channels = bytes.size() / pixels;
    if (channels != 1 && channels != 3 && channels != 4) return err(ImageSourceError::UnsupportedChannelCount);
    return ImageSource(bytes, width, height, static_cast<std::uint32_t>(channels));
}

Result<DecodedImage> decode_png(std::span<const std::uint8_t> png) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return err(std::string(image.message[0] ? image.message : "not a PNG image"));
    // RGBA keeps the alpha channel apart; asking libpng for RGB would composite it over black.
    image.format = PNG_FORMAT_RGBA;
    const std::size_t pixels = std::size_t{image.width} * image.height;
    // Zero pixels, or a count whose four bytes per pixel would overflow size_t, are refused before
    // the buffer is sized.
    if (pixels == 0 || pixels > std::numeric_limits<std::size_t>::max() / 4) {
        png_image_free(&image);
        return err("PNG image has no pixels");
    }
    std::vector<std::uint8_t> rgba;
    try {
        rgba.resize(PNG_IMAGE_SIZE(image));
    } catch (const std::bad_alloc&) {
        png_image_free(&image);
        return err("PNG image is too large");
    }
    // A row stride of 0 asks for tightly packed rows; no background colour or colormap is passed.
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
        std::string message = image.message;
        png_image_free(&image);
        return err(message.empty() ? std::string("PNG decoding failed") : message);
    }
    DecodedImage out{image.width, image.height, std::vector<std::uint8_t>(pixels * 3)};
    // Only the first three bytes of each RGBA pixel are copied; the alpha byte is dropped.
    for (std::size_t i = 0; i < pixels; ++i) std::memcpy(&out.rgb[i * 3], &rgba[i * 4], 3);
    return out;
}

Result<PreparedInput> prepare_image(const ImageSource& image) {
    const int w = static_cast<int>(image.width()), h = static_cast<int>(image.height());
    // w and h are used only after both sizes are known to fit an int.
    if (image.width() > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
        image.height() > static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
        return err("image is too large");
    PreparedInput out;
    try {
        out.grey.create(h, w, CV_32FC1);
    } catch (const cv::Exception& e) {
        return err(std::string(e.what()));
    }
    // Each term weight * (byte / 255) is a product of two rounded floats: table it per byte value.
    static const auto tables = [] {
        const std::array<float, 3> weights{0.299f, 0.587f, 0.114f};
        std::array<std::array<float, 256>, 4> t{};
        for (int v = 0; v < 256; ++v) {
            const float unit = static_cast<float>(v) / 255.0f;
            for (int c = 0; c < 3; ++c) t[c][v] = weights[c] * unit;
            t[3][v] = 1.0f * unit;
        }
        return t;
    }();
    const auto bytes = image.bytes();
    const std::size_t ch = image.channels();
    for (int y = 0; y < h; ++y) {
        float* row = out.grey.ptr<float>(y);
        const std::uint8_t* src = bytes.data() + std::size_t(y) * w * ch;
        if (ch == 1) {
            for (int x = 0; x < w; ++x) row[x] = -0.5f + tables[3][src[x]];
        } else {
            for (int x = 0; x < w; ++x, src += ch) {
                float v = -0.5f;
                // The terms are added in a fixed order starting from -0.5, and four-channel input
                // skips its alpha byte; black maps to -0.5 and white to about 0.5, as the weights
                // sum to 1.
                v = v + tables[0][src[0]];
                v = v + tables[1][src[1]];
                v = v + tables[2][src[2]];
                row[x] = v;
            }
        }
    }
    return out;
}

}  // namespace lumiscan
