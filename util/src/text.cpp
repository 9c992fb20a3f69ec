/*
 * UTF-8 and Unicode helpers built around decode_one, a strict decoder that rejects overlong forms,
 * surrogates, values above U+10FFFF and truncated sequences. decode_utf8 turns each rejected byte
 * into U+FFFD, while is_valid_utf8 fails on the first one. trim_unicode and trim_unicode_end strip
 * Unicode white space from the ends by returning a narrower view, without copying. The other
 * helpers encode code points back to UTF-8 or UTF-16, split key combinations on '+', format
 * durations, and fold case through the C library's locale tables when a C.UTF-8 locale exists.
 */
#include "glasshand_util/text.hpp"

#include <locale.h>
#include <wctype.h>

namespace glasshand_util {

namespace {

// Decodes one scalar value at s[i]; returns its length, or 0 for an invalid sequence.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // The lead byte's high bits give the length and its low bits the first payload bits; min is
    // the smallest value that needs this length.
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        // Continuation bytes and bytes from 0xF8 up cannot start a sequence.
        return 0;
    }
    // A sequence cut off by the end of the text is invalid.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms fail the min test, e.g. C0 80 decodes to 0, below 0x80; F4 90 80 80 decodes
    // to 0x110000, above the Unicode range.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return len;
}

}  // namespace

std::vector<char32_t> decode_utf8(std::string_view s) {
    std::vector<char32_t> out;
    // Each byte yields at most one value, so this reservation is enough.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        const std::size_t n = decode_one(s, i, cp);
        if (n == 0) {
            out.push_back(0xFFFD);
            // Decoding resumes one byte later, so a broken three-byte sequence can give up to
            // three replacement characters.
            ++i;
        } else {
            out.push_back(cp);
            i += n;
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    // Uses the same length ranges that decode_one accepts, e.g. U+00E9 gives C3 A9.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        const std::size_t n = decode_one(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::vector<std::uint16_t> utf16_units(char32_t cp) {
    if (cp < 0x10000) return {static_cast<std::uint16_t>(cp)};
    // e.g. U+1F600 gives v = 0xF600, hence the units D83D and DE00.
    const char32_t v = cp - 0x10000;
    return {static_cast<std::uint16_t>(0xD800 + (v >> 10)), static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF))};
}

bool is_unicode_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

namespace {

// The start of the last character of s[0, end) when it is white space, else `end`.
std::size_t white_space_before(std::string_view s, std::size_t end) {
    // Steps back over continuation bytes to a possible lead byte; if the bytes there do not decode
    // to exactly [start, end), the end is treated as not white space.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    const std::size_t n = decode_one(s, start, cp);
    if (n == 0 || start + n != end || !is_unicode_white_space(cp)) return end;
    return start;
}

}  // namespace

std::string_view trim_unicode_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        const std::size_t start = white_space_before(s, end);
        // Stops at the first character that is not white space or is not valid UTF-8.
        if (start == end) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim_unicode(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t cp = 0;
        const std::size_t n = decode_one(s, begin, cp);
        // An invalid sequence also stops trimming, so bad bytes are never trimmed away.
        if (n == 0 || !is_unicode_white_space(cp)) break;
        begin += n;
    }
    return trim_unicode_end(s.substr(begin));
}

std::vector<std::string_view> split_key_combination(std::string_view keys) {
    std::vector<std::string_view> names;
    for (;;) {
        const std::size_t plus = keys.find('+');
        // Every piece is kept, even an empty one: "Ctrl+" gives "Ctrl" and "", and "a + b" gives
        // "a" and "b".
        names.push_back(trim_unicode(keys.substr(0, plus)));
        if (plus == std::string_view::npos) return names;
        keys.remove_prefix(plus + 1);
    }
}

std::string seconds_text(std::chrono::milliseconds d) {
    // Whole seconds print as seconds and anything else as milliseconds: 2000 gives "2 s", 1500
    // gives "1500 ms".
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string fold_case(std::string_view s) {
    // The C library's Unicode tables; without them (a system lacking C.UTF-8) only ASCII folds.
    static const locale_t unicode = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    // A null locale_t means the locale could not be created; the static is set up once and then
    // reused by every call.
    if (unicode == locale_t{}) return to_lower_ascii(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t n = decode_one(s, i, cp);
        if (n == 0) {
            out.push_back(s[i++]);  // an invalid byte stays as it is
            continue;
        }
        // Folding maps to upper case, so 'a' and 'A' both give 'A'; the mapped value is re-encoded
        // and may take a different number of bytes.
        append_utf8(out, static_cast<char32_t>(::towupper_l(static_cast<wint_t>(cp), unicode)));
        i += n;
    }
    return out;
}

}  // namespace glasshand_util
