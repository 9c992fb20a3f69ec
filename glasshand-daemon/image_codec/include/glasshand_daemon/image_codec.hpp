// Image encoders for screenshots, OCR input and viewer frames.
#pragma once

#include <glasshand_util/result.hpp>
#include <glasshand_util/base64.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace glasshand_daemon {

// PNG file bytes of an RGBA image, written as 8-bit RGB (colour type 2: the alpha byte of a desktop
// is constant, so it is dropped, not blended), deflate level 1 without row filters. Fails for an
// empty image or too few bytes.
glasshand_util::Result<std::vector<std::uint8_t>> encode_png(std::uint32_t width, std::uint32_t height,
                                                             std::span<const std::uint8_t> rgba);

// Baseline JPEG file bytes of an RGBA image with the alpha byte ignored; quality is clamped to
// 1..100.
glasshand_util::Result<std::vector<std::uint8_t>> encode_jpeg(std::uint32_t width, std::uint32_t height,
                                                              std::span<const std::uint8_t> rgba, int quality);

// Frames and screenshots travel as Base64 text.
using glasshand_util::base64_encode;

}  // namespace glasshand_daemon
