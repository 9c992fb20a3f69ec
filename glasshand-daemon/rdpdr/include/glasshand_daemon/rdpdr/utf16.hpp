// UTF-16 text of the drive protocol: UTF-16LE to and from UTF-8, and the lossy UTF-8 decoding it
// shares with wildcard matching.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace glasshand_daemon::rdpdr {

// Stands for a byte that is not valid UTF-8 in the result of utf8_code_points.
constexpr char32_t kNotUtf8 = 0xFFFFFFFF;

// Lossy UTF-8 decoding: each byte that does not start a valid sequence (overlong forms, surrogates
// and values past U+10FFFF included) becomes kNotUtf8.
std::vector<char32_t> utf8_code_points(std::string_view text);

// UTF-16LE bytes (an odd trailing byte is an error) to UTF-8; trailing NUL units are dropped.
// Fails on an unpaired surrogate or an embedded NUL.
std::optional<std::string> utf16le_to_utf8(std::span<const std::uint8_t> bytes);

// UTF-8 to UTF-16LE code units' bytes, without terminator; invalid sequences become U+FFFD.
std::vector<std::uint8_t> utf8_to_utf16le(std::string_view text);

}  // namespace glasshand_daemon::rdpdr
