// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks): the daemon encodes images,
// the client decodes them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace glasshand_util {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// The bytes of canonical padded Base64 text, or nullopt with the reason in `error` (when given):
// a length that is not a multiple of four, a symbol outside the alphabet, padding anywhere but at
// the end, or bits set below the last byte.
std::optional<std::string> base64_decode(std::string_view text, std::string* error = nullptr);

}  // namespace glasshand_util
