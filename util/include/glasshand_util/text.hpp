// Small text helpers shared by the client and the daemon: UTF-8 checks, decoding and encoding,
// UTF-16 units, white-space trimming, key-combination splitting, durations, ASCII lower-casing and the case
// fold of names (the C library's simple mappings). Full Unicode lower-casing needs ICU and stays with the daemon.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace glasshand_util {

// The Unicode scalar values of UTF-8 text; each invalid byte becomes U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view s);

// Appends the UTF-8 encoding of one scalar value.
void append_utf8(std::string& out, char32_t cp);

// True when `s` is valid UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// The UTF-16 code units of one scalar value (a surrogate pair above U+FFFF).
std::vector<std::uint16_t> utf16_units(char32_t cp);

// True for characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// `s` without leading and trailing Unicode white space. Trimming stops at an invalid sequence.
std::string_view trim_unicode(std::string_view s);
// `s` without trailing Unicode white space.
std::string_view trim_unicode_end(std::string_view s);

// The key names of a combination such as "ctrl+shift+a" or "ctrl + alt + del": `keys` split at every
// '+' (empty names kept), each name trimmed of Unicode white space. The tables that look the names
// up lower-case them.
std::vector<std::string_view> split_key_combination(std::string_view keys);

// A duration for a message: whole seconds as "N s", anything else as "N ms".
std::string seconds_text(std::chrono::milliseconds d);

// `s` with A-Z turned into a-z; every other byte unchanged.
std::string to_lower_ascii(std::string_view s);

// The form under which names compare without regard to case, as Windows compares drive and file
// names: every character replaced by its simple upper-case mapping (so "ß" stays, and "σ", "ς" and
// "Σ" all fold to "Σ"). Bytes that are not valid UTF-8 stay as they are. Two names are the same
// name when their folds are equal; a fold is a comparison key, not text to show.
std::string fold_case(std::string_view s);

}  // namespace glasshand_util
