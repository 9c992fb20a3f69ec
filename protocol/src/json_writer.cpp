// Compact JSON writer and UTF-8 helpers.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "glasshand_protocol/json.hpp"
#include "cursor.hpp"

namespace glasshand_protocol::json {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
}  // namespace

// Each maximal invalid subpart becomes one replacement character when text is sanitised.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
    // Reads s[i] without a check, so i must be below s.size(); the following bytes are checked
    // against the end.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    bad = 1;
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 could only start overlong two-byte forms, and neither continuation bytes
    // 0x80..0xBF nor bytes from 0xF5 up can start a sequence. All of these fall to the final else
    // with bad 1.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 == 0xE0) {
        need = 2;
        // lo and hi limit only the second byte. E0 needs A0..BF (no overlong forms), ED needs
        // 80..9F (no surrogates), F0 needs 90..BF, and F4 needs 80..8F (nothing above U+10FFFF).
        lo = 0xA0;
    } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
        need = 2;
    } else if (b0 == 0xED) {
        need = 2;
        hi = 0x9F;  // no surrogates
    } else if (b0 == 0xF0) {
        need = 3;
        lo = 0x90;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
        need = 3;
    } else if (b0 == 0xF4) {
        need = 3;
        hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // bad = k counts the lead byte and the k-1 good continuation bytes. E2 82 at the end gives
        // bad 2, one replacement for both bytes. E2 28 gives bad 1, so the 0x28 is read again as
        // '('.
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        const unsigned char b = byte(i + k);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

// Each invalid subpart of one or more bytes becomes 3 bytes, so the output can be longer than the
// input; valid text comes back unchanged.
std::string sanitize_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0, bad = 0;
    while (i < text.size()) {
        const std::size_t n = utf8_sequence(text, i, bad);
        if (n == 0) {
            out += kReplacement;
            i += bad;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string quoted(std::string_view text, std::size_t max_bytes) {
    std::string out;
    // Over the limit, the first max_bytes bytes are written and "..." is inserted before the
    // closing quote; a character split by the cut is written as U+FFFD.
    if (text.size() <= max_bytes) {
        write_string(out, text);
    } else {
        write_string(out, text.substr(0, max_bytes));
        out.insert(out.size() - 1, "...");
    }
    return out;
}

// Escapes the quote, the backslash, the C0 controls, DEL and the C1 controls. Invalid UTF-8
// becomes one U+FFFD per maximal invalid subpart, so the output is valid UTF-8 whatever the input.
void write_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0, bad = 0;
    const auto escape_u00 = [&out](unsigned char c) {
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    };
    const auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; };
    while (i < text.size()) {
        // A run of characters that need no escape goes out in one piece (long Base64 texts).
        std::size_t run = i;
        while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
        if (run != i) {
            out.append(text.data() + i, run - i);
            i = run;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t n = utf8_sequence(text, i, bad);
            if (n == 0) {
                out += kReplacement;
                i += bad;
            } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                // U+0080..U+009F, the C1 controls: escaped like DEL, so that printed JSON cannot
                // drive a terminal.
                escape_u00(static_cast<unsigned char>(text[i + 1]));
                i += n;
            } else {
                out.append(text.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: escape_u00(c);  // the other C0 controls and DEL
        }
        ++i;
    }
    out.push_back('"');
}

// need_comma_ is the Writer's only state: true after a complete value, false right after an
// opening bracket or a key, so the next value there gets no comma. The Writer does not check that
// keys and values alternate.
void Writer::before_value() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = true;
}

void Writer::null_value() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void Writer::integer(std::int64_t v) {
    before_value();
    // 24 bytes hold the longest 64-bit value, 20 digits or a minus sign and 19 digits, so to_chars
    // cannot run out of room here.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::unsigned_integer(std::uint64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

// The literal is copied as given, without checking that it is valid JSON.
void Writer::number_text(std::string_view literal) {
    before_value();
    out_.append(literal);
}

void Writer::string(std::string_view v) {
    before_value();
    write_string(out_, v);
}

void Writer::key(std::string_view k) {
    before_value();
    write_string(out_, k);
    out_.push_back(':');
    need_comma_ = false;
}

void Writer::begin_object() {
    before_value();
    out_.push_back('{');
    need_comma_ = false;
}

// There is no before_value here, because a closing bracket never takes a comma; setting
// need_comma_ makes the next sibling get one.
void Writer::end_object() {
    out_.push_back('}');
    need_comma_ = true;
}

void Writer::begin_array() {
    before_value();
    out_.push_back('[');
    need_comma_ = false;
}

void Writer::end_array() {
    out_.push_back(']');
    need_comma_ = true;
}

}  // namespace glasshand_protocol::json
