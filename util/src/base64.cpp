/*
 * Converts between bytes and standard padded base64 text. The encoder packs each three bytes into
 * 24 bits and writes four alphabet characters, leaving '=' in the slots that a short final group
 * does not fill. The decoder reverses this through a 256-entry table built at compile time from
 * the same alphabet. It rejects a length that is not a multiple of four, any symbol outside the
 * alphabet, padding outside the last two slots of the last group, and a final group whose unused
 * low bits are not zero, reporting the first problem through the optional error string.
 */
#include "glasshand_util/base64.hpp"

#include <array>

namespace glasshand_util {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of each byte, or -1 outside the alphabet.
constexpr std::array<std::int8_t, 256> kValues = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}();

std::nullopt_t fail(std::string* error, std::string message) {
    if (error) *error = std::move(message);
    return std::nullopt;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    // The output is sized up front for every group, rounded up, and prefilled with '=' so padding
    // needs no separate step; e.g. 4 bytes give (4+2)/3*4 = 8 characters.
    std::string out((bytes.size() + 2) / 3 * 4, '=');
    char* o = out.data();
    std::size_t i = 0;
    // Writing the test as i + 3 <= size avoids the unsigned underflow that size - 3 would cause
    // for inputs shorter than three bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // A short tail is encoded as if zero bytes followed it: one leftover byte gives two
        // characters and two give three, e.g. the byte 0x4D gives "TQ" followed by the prefilled
        // "==".
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        if (rest == 2) *o++ = kAlphabet[(v >> 6) & 63];  // the rest stays "="
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text, std::string* error) {
    // Unpadded input is not accepted, so the length must be a whole number of groups; an empty
    // string passes and decodes to an empty result.
    if (text.size() % 4 != 0) return fail(error, "Invalid input length");
    // Sized for three bytes per group and shrunk at the end by the bytes that padding stood for.
    std::string out(text.size() / 4 * 3, '\0');
    char* o = out.data();
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            // '=' counts as padding only in the third or fourth slot of the final group; anywhere
            // else it reaches the table, which holds -1 for it. Shifting n anyway keeps the
            // decoded bytes at the same bit positions.
            if (c == '=' && last && k >= 2) {
                ++pad;
                n <<= 6;
                continue;
            }
            const int v = kValues[c];
            // A real symbol after a pad is rejected, so a group like "AB=C" fails; the reported
            // offset counts from the start of the whole text.
            if (pad > 0 || v < 0)
                return fail(error, "Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i + k) + ".");
            n = (n << 6) | static_cast<std::uint32_t>(v);
        }
        // Bits below the last full byte must be zero (canonical encoding).
        if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0))
            return fail(error, "Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[i + 3 - pad])) +
                                   ", offset " + std::to_string(i + 3 - pad) + ".");
        *o++ = static_cast<char>((n >> 16) & 0xFF);
        // One pad leaves two bytes and two pads leave one.
        if (pad < 2) *o++ = static_cast<char>((n >> 8) & 0xFF);
        if (pad < 1) *o++ = static_cast<char>(n & 0xFF);
    }
    // Drops the bytes reserved for positions that padding stood for.
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
}

}  // namespace glasshand_util
