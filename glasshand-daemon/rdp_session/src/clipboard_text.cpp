/*
 * Converts between UTF-8 strings and CF_UNICODETEXT bytes, which are UTF-16 little-endian.
 * Encoding goes through the shared text helpers, code point by code point, and ends with a zero
 * unit. Decoding pairs surrogates here and strips trailing NULs.
 */
#include "clipboard_text.hpp"

#include "glasshand_daemon/text.hpp"

namespace glasshand_daemon::rdp_session::clipboard {

using text::append_utf8;

std::vector<std::uint16_t> utf16_units(std::string_view utf8) {
    std::vector<std::uint16_t> units;
    // One unit per byte is an upper bound: no code point needs more UTF-16 units than UTF-8 bytes.
    units.reserve(utf8.size());
    for (char32_t cp : text::decode_utf8(utf8)) {
        for (std::uint16_t unit : text::utf16_units(cp)) units.push_back(unit);
    }
    return units;
}

std::vector<std::uint8_t> encode_unicode_text(std::string_view utf8) {
    std::vector<std::uint8_t> out;
    const auto units = utf16_units(utf8);
    out.reserve(units.size() * 2 + 2);
    for (std::uint16_t u : units) {
        // Low byte first: for example, U+00E9 becomes E9 00, and the final 00 00 is the
        // terminator.
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::optional<std::string> decode_unicode_text(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size < 2) return std::nullopt;
    // An odd last byte is dropped by the integer division: for example, 5 bytes give 2 units.
    const std::size_t n = size / 2;
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t u = static_cast<std::uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < n) {
                const std::uint16_t lo = static_cast<std::uint16_t>(data[2 * i + 2] | (data[2 * i + 3] << 8));
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    // For example, D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                    // 0x1F600.
                    append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(u) - 0xD800) << 10) + (lo - 0xDC00u));
                    ++i;
                    continue;
                }
            }
            // A high surrogate with no low surrogate after it, or at the very end, becomes U+FFFD,
            // and the unit that follows is read on its own.
            append_utf8(out, 0xFFFD);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
    while (!out.empty() && out.back() == '\0') out.pop_back();
    // Input of 2 or more bytes always returns a string: an all-zero buffer yields an empty string,
    // not nullopt.
    return out;
}

}  // namespace glasshand_daemon::rdp_session::clipboard
