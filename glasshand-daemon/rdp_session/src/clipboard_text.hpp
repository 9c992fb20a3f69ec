#pragma once
// CF_UNICODETEXT encodings of the clipboard channel.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glasshand_daemon::rdp_session::clipboard {

inline constexpr std::uint32_t CF_UNICODETEXT_ID = 13;

// UTF-16LE code units of the text plus one terminating 0 unit.
std::vector<std::uint8_t> encode_unicode_text(std::string_view utf8);

// 2-byte little-endian units (a last odd byte ignored), unpaired surrogates as
// U+FFFD, every trailing U+0000 removed. Fewer than 2 bytes: no text.
std::optional<std::string> decode_unicode_text(const std::uint8_t* data, std::size_t size);

// UTF-16 code units of one UTF-8 text (invalid bytes become U+FFFD).
std::vector<std::uint16_t> utf16_units(std::string_view utf8);

}  // namespace glasshand_daemon::rdp_session::clipboard
