#include "glasshand_daemon/image_codec.hpp"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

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

namespace {

// libpng reports errors through longjmp: the state it may jump over lives in this plain struct,
// and nothing with a destructor is created between setjmp and the end of the encode.
struct PngWriter {
    std::vector<std::uint8_t>* out = nullptr;
    char message[200] = {};
};

void png_write_bytes(png_structp png, png_bytep data, std::size_t length) {
    auto* writer = static_cast<PngWriter*>(png_get_io_ptr(png));
    bool failed = false;
    try {
        writer->out->insert(writer->out->end(), data, data + length);
    } catch (...) {
        failed = true;  // no exception may cross libpng's C frames
    }
    if (failed) png_error(png, "out of memory");
}

void png_flush_nothing(png_structp) {}

[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
    auto* writer = static_cast<PngWriter*>(png_get_error_ptr(png));
    std::snprintf(writer->message, sizeof writer->message, "%s", message ? message : "PNG encoder failed");
    png_longjmp(png, 1);
}

void png_warn_nothing(png_structp, png_const_charp) {}

// Rows converted from RGBA to RGB per call of png_write_rows.
constexpr std::uint32_t kRowBatch = 16;
// Size of the deflate buffer, and so of most IDAT chunks.
constexpr std::size_t kIdatSize = 64 * 1024;

// Encodes straight into `out`; on failure returns false with `writer.message` set. `rgb_rows` is a
// scratch buffer of kRowBatch RGB rows and `rows` their pointers (both allocated by the caller, so
// nothing here needs unwinding).
bool write_png_rgb(PngWriter& writer, std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba,
                   std::uint8_t* rgb_rows, png_bytep* rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &writer, png_fail, png_warn_nothing);
    if (!png) {
        std::snprintf(writer.message, sizeof writer.message, "%s", "cannot initialise the PNG encoder");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(writer.message, sizeof writer.message, "%s", "cannot initialise the PNG encoder");
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &writer, png_write_bytes, png_flush_nothing);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Level 1 without row filters: the cheapest encode that still shrinks desktop content well.
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_buffer_size(png, kIdatSize);
    png_write_info(png, info);
    const std::size_t in_stride = std::size_t{width} * 4;
    const std::size_t out_stride = std::size_t{width} * 3;
    for (std::uint32_t y = 0; y < height;) {
        const std::uint32_t n = std::min(kRowBatch, height - y);
        for (std::uint32_t k = 0; k < n; ++k, ++y) {
            // The alpha byte is dropped (it is constant on a desktop), not blended.
            const std::uint8_t* s = rgba + y * in_stride;
            std::uint8_t* d = rgb_rows + k * out_stride;
            for (std::uint32_t x = 0; x < width; ++x, s += 4, d += 3) {
                d[0] = s[0];
                d[1] = s[1];
                d[2] = s[2];
            }
        }
        png_write_rows(png, rows, n);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_png(std::uint32_t width, std::uint32_t height,
                                             std::span<const std::uint8_t> rgba) {
    if (auto problem = check_image(width, height, rgba.size()); !problem.empty()) return err(problem);
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> rgb_rows;
    std::vector<png_bytep> rows(kRowBatch);
    try {
        // Desktop content usually compresses to well under a tenth of its RGB size.
        out.reserve(std::max<std::size_t>(kIdatSize, std::size_t{width} * height * 3 / 16));
        rgb_rows.resize(std::size_t{width} * 3 * kRowBatch);
    } catch (const std::bad_alloc&) {
        return err("out of memory");
    }
    for (std::uint32_t k = 0; k < kRowBatch; ++k) rows[k] = rgb_rows.data() + std::size_t{k} * width * 3;
    PngWriter writer;
    writer.out = &out;
    if (!write_png_rgb(writer, width, height, rgba.data(), rgb_rows.data(), rows.data()))
        return err(std::string(writer.message[0] ? writer.message : "PNG encoder failed"));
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

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out((bytes.size() + 2) / 3 * 4, '=');
    char* o = out.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        if (rest == 2) *o++ = kAlphabet[(v >> 6) & 63];  // the rest stays "="
    }
    return out;
}

}  // namespace glasshand_daemon
