#include "glasshand_daemon/image_codec.hpp"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace glasshand_daemon {

using glasshand_protocol::err;
using glasshand_protocol::Result;

namespace {

std::string check_image(std::uint32_t width, std::uint32_t height, std::size_t size) {
    if (width == 0 || height == 0) return "image has no pixels (" + std::to_string(width) + "x" + std::to_string(height) + ")";
    if (size / 4 / width < height) return "image data is shorter than width x height x 4 bytes";
    return {};
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_png(std::uint32_t width, std::uint32_t height,
                                             std::span<const std::uint8_t> rgba) {
    if (auto problem = check_image(width, height, rgba.size()); !problem.empty()) return err(problem);
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    image.flags = PNG_IMAGE_FLAG_FAST;
    png_alloc_size_t size = 0;
    const auto row_stride = static_cast<png_int_32>(width * 4);
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), row_stride, nullptr)) {
        std::string message = image.message;
        png_image_free(&image);
        return err(message.empty() ? std::string("PNG encoder failed") : message);
    }
    std::vector<std::uint8_t> out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), row_stride, nullptr)) {
        std::string message = image.message;
        png_image_free(&image);
        return err(message.empty() ? std::string("PNG encoder failed") : message);
    }
    out.resize(size);
    return out;
}

Result<std::vector<std::uint8_t>> encode_jpeg(std::uint32_t width, std::uint32_t height,
                                              std::span<const std::uint8_t> rgba, int quality) {
    if (auto problem = check_image(width, height, rgba.size()); !problem.empty()) return err(problem);
    if (width > 0xFFFF || height > 0xFFFF) return err("image is too large for JPEG");
    std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitCompress(), tjDestroy);
    if (!handle) return err(std::string("cannot initialise the JPEG encoder: ") + tjGetErrorStr2(nullptr));
    unsigned char* jpeg = nullptr;
    unsigned long jpeg_size = 0;
    const int q = std::clamp(quality, 1, 100);
    const int rc = tjCompress2(handle.get(), rgba.data(), static_cast<int>(width), static_cast<int>(width * 4),
                               static_cast<int>(height), TJPF_RGBX, &jpeg, &jpeg_size, TJSAMP_420, q,
                               0);
    if (rc != 0) {
        std::string message = tjGetErrorStr2(handle.get());
        if (jpeg) tjFree(jpeg);
        return err(message);
    }
    std::vector<std::uint8_t> out(jpeg, jpeg + jpeg_size);
    tjFree(jpeg);
    return out;
}

}  // namespace glasshand_daemon
