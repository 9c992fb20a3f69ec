// The wire JSON reader and writer.
//
// The reader is a strict RFC 8259 tokenizer that keeps what the record codecs need and a general
// JSON library does not give: duplicate keys in input order, the nesting depth, the line and column
// of every value and the exact text of every number (so integer widths can be checked without
// rounding). The writer produces the compact form with the escapes JSON requires, and escapes DEL
// and the C1 controls too (JSON that is printed must not be able to drive a terminal); it never
// fails: bytes that are not valid UTF-8 inside a text are written as U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "glasshand_protocol/result.hpp"

namespace glasshand_protocol::json {

// Arrays and objects may nest this deep, the outermost value counting as level 1.
inline constexpr int kMaxDepth = 127;

struct Member;

// One parsed JSON value with the byte offset at which it starts (and, for arrays and objects, the
// offset just past its end).
struct Value {
    enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

    Kind kind = Kind::null;
    bool boolean = false;
    // number: the literal as written; string: the decoded UTF-8 text.
    std::string text;
    std::vector<Value> items;     // array elements
    std::vector<Member> members;  // object entries, input order, duplicates kept
    std::size_t offset = 0;
    std::size_t end_offset = 0;

    bool is_null() const { return kind == Kind::null; }
    // true for a number without fraction or exponent
    bool is_integer() const;
};

struct Member {
    std::string key;
    Value value;
};

// Parses one complete JSON text (surrounding whitespace allowed); arrays and objects may nest
// `max_depth` levels. Errors name what was wrong and the line and column.
Result<Value> parse(std::string_view text, int max_depth = kMaxDepth);

// Overwrites every string and key of a parsed value with zeros, so that what a message carried
// (a request can carry a password) is not left in memory once the value is freed. A failed parse
// wipes its partial value itself.
void wipe_strings(Value& v) noexcept;

// "line L column C" (both 1-based, columns counted in bytes) of a byte offset within `text`.
std::string position_text(std::string_view text, std::size_t offset);

// Appends `text` as a JSON string (quotes included): the short escapes, `\u00XX` for the other C0
// controls, DEL and U+0080..U+009F, everything else as it is; invalid UTF-8 becomes U+FFFD.
void write_string(std::string& out, std::string_view text);

// How much of a text a decoding message shows.
inline constexpr std::size_t kShownTextBytes = 120;

// `text` as a JSON string (quotes included) for a message: all of it, or its first `max_bytes`
// bytes and "..." inside the quotes.
std::string quoted(std::string_view text, std::size_t max_bytes = std::string_view::npos);

// `text` with every maximal invalid UTF-8 sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

// Compact JSON writer into one growing buffer. The caller is responsible for a well-formed order of
// calls; commas and colons are inserted automatically.
class Writer {
public:
    void null_value();
    void boolean(bool v);
    void integer(std::int64_t v);
    void unsigned_integer(std::uint64_t v);
    // A number already in JSON form (a fraction, say), written as it is.
    void number_text(std::string_view literal);
    void string(std::string_view v);
    void key(std::string_view k);
    void begin_object();
    void end_object();
    void begin_array();
    void end_array();

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();

    std::string out_;
    bool need_comma_ = false;
};

}  // namespace glasshand_protocol::json
