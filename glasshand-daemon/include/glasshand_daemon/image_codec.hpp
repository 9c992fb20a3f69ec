// Image encoders for screenshots, OCR input and viewer frames, and Base64.
#pragma once

#include <glasshand_protocol/result.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace glasshand_daemon {

// PNG file bytes of an RGBA image, written as 8-bit RGB (colour type 2: the alpha byte of a desktop
// is constant, so it is dropped, not blended), deflate level 1 without row filters. Fails for an
// empty image or too few bytes.
glasshand_protocol::Result<std::vector<std::uint8_t>> encode_png(std::uint32_t width, std::uint32_t height,
                                                                 std::span<const std::uint8_t> rgba);

// Baseline JPEG file bytes of an RGBA image with the alpha byte ignored; quality is clamped to
// 1..100.
glasshand_protocol::Result<std::vector<std::uint8_t>> encode_jpeg(std::uint32_t width, std::uint32_t height,
                                                                  std::span<const std::uint8_t> rgba, int quality);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace glasshand_daemon
