#include "glasshand_daemon/image_codec.hpp"

#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <exception>
#include <thread>

namespace glasshand_daemon {

using glasshand_util::err;
using glasshand_util::Result;

namespace {

std::string check_image(std::uint32_t width, std::uint32_t height, std::size_t size) {
    if (width == 0 || height == 0)
        return "image has no pixels (" + std::to_string(width) + "x" + std::to_string(height) + ")";
    if (size / 4 / width < height) return "image data is shorter than width x height x 4 bytes";
    return {};
}

// ---- PNG ------------------------------------------------------------------------------------------
//
// The file is written here rather than through libpng so that the image data can be compressed in
// horizontal strips on several threads (as pigz does): each strip is a raw deflate stream of its
// rows, every strip but the last ends with a sync flush on a byte boundary, so the strips joined
// form one valid zlib stream, whose Adler-32 is combined from the strips' own. Rows carry filter
// NONE and deflate runs at level 1: the cheapest encode that still shrinks desktop content well.

// Drops the alpha byte of each pixel (it is constant on a desktop), without blending. Four pixels
// at a time go through 32-bit words: 16 bytes in, 12 bytes out.
void rgba_row_to_rgb(const std::uint8_t* s, std::uint8_t* d, std::uint32_t width) {
    std::uint32_t x = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; x + 4 <= width; x += 4, s += 16, d += 12) {
            std::uint32_t p[4];
            std::memcpy(p, s, 16);
            const std::uint32_t out[3] = {(p[0] & 0xFFFFFFu) | (p[1] << 24), ((p[1] >> 8) & 0xFFFFu) | (p[2] << 16),
                                          ((p[2] >> 16) & 0xFFu) | (p[3] << 8)};
            std::memcpy(d, out, 12);
        }
    }
    for (; x < width; ++x, s += 4, d += 3) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
    }
}

// Rows filtered and handed to deflate per call.
constexpr std::uint32_t kRowBatch = 16;
// Fewest rows worth a strip of their own, and most strips (threads) per image.
constexpr std::uint32_t kMinStripRows = 128;
constexpr std::uint32_t kMaxStrips = 4;

constexpr std::uint8_t kIdat[4] = {'I', 'D', 'A', 'T'};

// One strip's IDAT chunk data (for the first strip after the zlib header) and what the caller needs
// to finish the file.
struct Strip {
    std::vector<std::uint8_t> data;  // "IDAT" + chunk data, so that its CRC is one pass
    uLong adler = 1;                 // Adler-32 of the strip's filtered rows
    std::size_t raw_size = 0;        // how many filtered bytes that covers
    uLong crc = 0;                   // CRC-32 of `data`
    std::string error;               // empty when the strip is done
};

// Filters rows [y0, y1) and deflates them as raw deflate. Runs on its own thread: never throws.
void deflate_strip(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t y0, std::uint32_t y1, bool first,
                   bool last, Strip& strip) noexcept {
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        strip.error = "cannot initialise deflate";
        return;
    }
    try {
        const std::size_t row_size = 1 + std::size_t{width} * 3;  // filter byte, then RGB
        std::vector<std::uint8_t> rows(row_size * kRowBatch);
        // Desktop content usually compresses to well under a tenth of its size: start there, grow.
        strip.data.resize(std::max<std::size_t>(64 * 1024, row_size * (y1 - y0) / 16));
        std::size_t used = 0;
        for (std::uint8_t b : kIdat) strip.data[used++] = b;
        if (first) {
            strip.data[used++] = 0x78;  // deflate, 32 KiB window
            strip.data[used++] = 0x01;  // fastest compression; FCHECK makes 0x7801 a multiple of 31
        }
        auto run = [&](int flush) -> bool {
            for (;;) {
                if (used == strip.data.size()) strip.data.resize(strip.data.size() * 2);
                z.next_out = strip.data.data() + used;
                z.avail_out = static_cast<uInt>(std::min<std::size_t>(strip.data.size() - used, 1u << 30));
                const uInt before = z.avail_out;
                const int rc = deflate(&z, flush);
                used += before - z.avail_out;
                if (rc == Z_STREAM_ERROR) return false;
                if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return true;
            }
        };
        for (std::uint32_t y = y0; y < y1;) {
            const std::uint32_t n = std::min(kRowBatch, y1 - y);
            for (std::uint32_t k = 0; k < n; ++k, ++y) {
                std::uint8_t* row = rows.data() + k * row_size;
                row[0] = 0;  // filter NONE
                rgba_row_to_rgb(rgba + std::size_t{y} * width * 4, row + 1, width);
            }
            const std::size_t size = n * row_size;
            strip.adler = adler32_z(strip.adler, rows.data(), size);
            strip.raw_size += size;
            z.next_in = rows.data();
            z.avail_in = static_cast<uInt>(size);
            const bool end = y == y1;
            if (!run(end ? (last ? Z_FINISH : Z_SYNC_FLUSH) : Z_NO_FLUSH)) {
                strip.error = "deflate failed";
                break;
            }
        }
        strip.data.resize(used);
        strip.crc = crc32_z(0, strip.data.data(), strip.data.size());
    } catch (const std::bad_alloc&) {
        strip.error = "out of memory";
    }
    deflateEnd(&z);
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    out.insert(out.end(), b, b + 4);
}

// Appends a chunk whose type and data are `typed` (the 4-byte type, then the data).
void put_chunk(std::vector<std::uint8_t>& out, const std::uint8_t* typed, std::size_t size, uLong crc) {
    put_u32(out, static_cast<std::uint32_t>(size - 4));
    out.insert(out.end(), typed, typed + size);
    put_u32(out, static_cast<std::uint32_t>(crc));
}

void put_chunk(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& typed) {
    put_chunk(out, typed.data(), typed.size(), crc32_z(0, typed.data(), typed.size()));
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_png(std::uint32_t width, std::uint32_t height,
                                             std::span<const std::uint8_t> rgba) {
    if (auto problem = check_image(width, height, rgba.size()); !problem.empty()) return err(problem);
    if (width > 0x7FFFFFFF || height > 0x7FFFFFFF || std::size_t{width} * 3 + 1 > 0x7FFFFFFF / kRowBatch)
        return err("image is too large for PNG");

    const std::uint32_t strips = std::clamp(height / kMinStripRows, 1u, kMaxStrips);
    std::vector<Strip> parts(strips);
    {
        std::vector<std::jthread> helpers;
        try {
            helpers.reserve(strips);
        } catch (const std::bad_alloc&) {
            return err("out of memory");
        }
        for (std::uint32_t i = 0; i < strips; ++i) {
            const std::uint32_t y0 = static_cast<std::uint32_t>(std::uint64_t{height} * i / strips);
            const std::uint32_t y1 = static_cast<std::uint32_t>(std::uint64_t{height} * (i + 1) / strips);
            auto work = [&, i, y0, y1] {
                deflate_strip(rgba.data(), width, y0, y1, i == 0, i + 1 == strips, parts[i]);
            };
            if (i + 1 == strips) {
                work();  // the last strip on this thread
                break;
            }
            try {
                helpers.emplace_back(work);
            } catch (const std::exception&) {
                work();  // no thread to spare: do it here
            }
        }
    }  // joins the helpers
    for (const auto& part : parts) {
        if (!part.error.empty()) return err(part.error);
        if (part.data.size() - 4 > 0x7FFFFFFF) return err("image is too large for PNG");  // chunk length limit
    }

    std::size_t total = 8 + 25 + 16 + 12;
    for (const auto& part : parts) total += part.data.size() + 8;
    std::vector<std::uint8_t> out;
    out.reserve(total);
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    out.insert(out.end(), kSignature, kSignature + 8);
    std::vector<std::uint8_t> header = {'I', 'H', 'D', 'R'};
    put_u32(header, width);
    put_u32(header, height);
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, deflate, adaptive filtering, no interlace
    put_chunk(out, header);
    uLong adler = parts[0].adler;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        put_chunk(out, parts[i].data.data(), parts[i].data.size(), parts[i].crc);
        if (i > 0) adler = adler32_combine(adler, parts[i].adler, static_cast<z_off_t>(parts[i].raw_size));
    }
    std::vector<std::uint8_t> trailer(kIdat, kIdat + 4);  // the zlib stream's Adler-32 ends it
    put_u32(trailer, static_cast<std::uint32_t>(adler));
    put_chunk(out, trailer);
    put_chunk(out, std::vector<std::uint8_t>{'I', 'E', 'N', 'D'});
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
                               static_cast<int>(height), TJPF_RGBX, &jpeg, &jpeg_size, TJSAMP_420, q, 0);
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
