// Small Unicode helpers shared by the daemon: UTF-8 decoding and encoding, UTF-16 units, white-space trimming
// and full Unicode lower-casing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace glasshand_daemon::text {

// The Unicode scalar values of UTF-8 text; each invalid sequence becomes U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view s);

// Appends the UTF-8 encoding of one scalar value.
void append_utf8(std::string& out, char32_t cp);

// True when `s` is valid UTF-8.
bool is_valid_utf8(std::string_view s);

// The UTF-16 code units of one scalar value (a surrogate pair above U+FFFF).
std::vector<std::uint16_t> utf16_units(char32_t cp);

// True for characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// `s` without leading and trailing Unicode white space (s must be valid UTF-8).
std::string_view trim_unicode(std::string_view s);

// Full Unicode lower-casing (root locale).
std::string to_lower(std::string_view s);

}  // namespace glasshand_daemon::text
