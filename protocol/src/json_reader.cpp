// Strict JSON tokenizer and value parser.
#include <algorithm>
#include <string>
#include <string_view>

#include "cursor.hpp"
#include "glasshand_protocol/json.hpp"
#include "glasshand_util/secret.hpp"
#include "glasshand_util/text.hpp"

namespace glasshand_protocol::json {

namespace {

// Only the four whitespace bytes JSON allows are skipped; a form feed or vertical tab is left in
// place and later reported as an unexpected byte.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Takes int so that the -1 end marker from peek and from the byte lambda in parse_number simply
// counts as not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// A number counts as an integer only by its literal: "-0" and "12" are integers, "1.0" and "1e3"
// are floating point, whatever their magnitude.
bool Value::is_integer() const { return kind == Kind::number && text.find_first_of(".eE") == std::string::npos; }

// Literals of up to 60 bytes come back whole; a 100-digit literal becomes its first 60 bytes
// followed by "...", 63 bytes in all.
std::string shown_number(std::string_view literal) {
    constexpr std::size_t kShown = 60;
    if (literal.size() <= kShown) return std::string(literal);
    return std::string(literal.substr(0, kShown)) + "...";
}

// Numbers show their original literal rather than a converted value, so a huge exponent or a long
// integer reads in the message exactly as sent. Strings are quoted, escaped and cut to
// kShownTextBytes.
std::string describe(const Value& v) {
    switch (v.kind) {
        case Value::Kind::null: return "null";
        case Value::Kind::boolean: return v.boolean ? "boolean `true`" : "boolean `false`";
        case Value::Kind::number:
            return (v.is_integer() ? "integer `" : "floating point `") + shown_number(v.text) + "`";
        case Value::Kind::string: return "string " + quoted(v.text, kShownTextBytes);
        case Value::Kind::array: return "array";
        case Value::Kind::object: return "object";
    }
    // Reached only if kind holds a value outside the enumeration.
    return "value";
}

std::string position_text(std::string_view text, std::size_t offset) {
    if (offset > text.size()) offset = text.size();
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return "line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

std::string Cursor::error_at(std::size_t offset, std::string_view message) const {
    std::string out(message);
    out += " at ";
    out += position_text(text_, offset);
    return out;
}

// Whitespace is consumed even though the returned byte is not, so pos() after a peek is the offset
// of that byte; parse_value records out.offset right after peeking for that reason.
int Cursor::peek() {
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
    // The cast keeps bytes 0x80 and above positive, so -1 can only mean the end of the text.
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

bool Cursor::parse_literal(std::string_view word, std::string& err) {
    // Comparing a substring also handles a word cut off by the end of the text, because substr
    // then returns fewer bytes.
    if (text_.substr(pos_, word.size()) != word) {
        // Point at the first byte that differs.
        std::size_t i = 0;
        while (pos_ + i < text_.size() && i < word.size() && text_[pos_ + i] == word[i]) ++i;
        // For "nul" at the end of the text the mismatch lies at the end and reads as EOF; for
        // "nulx" it points at the x as `expected ident`.
        err = pos_ + i >= text_.size() ? error_at(pos_ + i, "EOF while parsing a value")
                                       : error_at(pos_ + i, "expected ident");
        return false;
    }
    pos_ += word.size();
    return true;
}

// Follows the JSON number grammar: optional minus, then a single 0 or digits without a leading
// zero, then an optional fraction and an optional exponent. The literal is kept as text and never
// converted, and pos_ moves only on success.
bool Cursor::parse_number(std::string& literal, std::string& err) {
    const std::size_t start = pos_;
    // Returns -1 past the end, so every check below fails cleanly on a truncated literal.
    const auto at = [&](std::size_t k) -> int { return k < text_.size() ? static_cast<unsigned char>(text_[k]) : -1; };
    std::size_t p = pos_;
    if (at(p) == '-') ++p;
    if (at(p) == '0') {
        ++p;
        // "012" and "-01" are rejected at their second digit; a 0 followed by anything else simply
        // ends the integer part.
        if (is_digit(at(p))) {
            err = error_at(p, "invalid number");
            return false;
        }
    } else if (is_digit(at(p))) {
        while (is_digit(at(p))) ++p;
    } else {
        // A bare "-" or "-x" lands here, because nothing after the sign can start a number.
        err = error_at(p, at(p) < 0 ? "EOF while parsing a value" : "invalid number");
        return false;
    }
    if (at(p) == '.') {
        ++p;
        // "1." and "1.e5" fail here, because at least one digit must follow the point.
        if (!is_digit(at(p))) {
            err = error_at(p, at(p) < 0 ? "EOF while parsing a value" : "invalid number");
            return false;
        }
        while (is_digit(at(p))) ++p;
    }
    if (at(p) == 'e' || at(p) == 'E') {
        ++p;
        // "1e", "1e+" and "1ex" fail at the next check, because the exponent needs at least one
        // digit.
        if (at(p) == '+' || at(p) == '-') ++p;
        if (!is_digit(at(p))) {
            err = error_at(p, at(p) < 0 ? "EOF while parsing a value" : "invalid number");
            return false;
        }
        while (is_digit(at(p))) ++p;
    }
    // A following byte that cannot belong to a number, like the x in "12x", is not checked here;
    // the caller's separator or trailing-text check reports it.
    literal.assign(text_.substr(start, p - start));
    pos_ = p;
    return true;
}

// Decodes escapes and validates UTF-8 while copying, so the result is decoded bytes, not JSON. On
// failure out holds whatever was decoded so far.
bool Cursor::parse_string(std::string& out, std::string& err) {
    out.clear();
    ++pos_;  // opening quote
    // The decoded text is never longer than its raw form: reserving that once means no growing
    // copy is left behind in freed memory. At least one byte more than a short string holds puts
    // every text on the heap, so moving a value never copies its text either (requests can carry
    // a password; see wipe_strings).
    std::size_t raw_end = pos_;
    while (raw_end < text_.size() && text_[raw_end] != '"') raw_end += text_[raw_end] == '\\' ? 2 : 1;
    // raw_end can pass the end by one when a backslash is the last byte, hence the min. For a
    // 2-byte body like "ab" the second operand wins, and the buffer is still allocated on the
    // heap.
    out.reserve(std::max(std::min(raw_end, text_.size()) - pos_, std::string().capacity() + 1));
    for (;;) {
        // Copy a run of plain bytes at once.
        std::size_t run = pos_;
        while (run < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[run]);
            // The run stops at the bytes that need checking: the closing quote, an escape, a
            // control byte or any non-ASCII byte.
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++run;
        }
        out.append(text_.substr(pos_, run - pos_));
        pos_ = run;
        // There is no closing quote before the end of the text; this includes a text that ends
        // right after the opening quote.
        if (pos_ >= text_.size()) {
            err = error_at(pos_, "EOF while parsing a string");
            return false;
        }
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return true;
        }
        if (c < 0x20) {
            err = error_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
            return false;
        }
        if (c >= 0x80) {
            std::size_t bad = 0;
            // Multi-byte sequences are copied unchanged once utf8_sequence accepts them. Overlong
            // forms, directly encoded surrogates and stray continuation bytes fail here instead of
            // being replaced.
            const std::size_t n = utf8_sequence(text_, pos_, bad);
            if (n == 0) {
                err = error_at(pos_, "invalid UTF-8 in string");
                return false;
            }
            out.append(text_.substr(pos_, n));
            pos_ += n;
            continue;
        }
        // Escape.
        const std::size_t esc = pos_;
        ++pos_;
        if (pos_ >= text_.size()) {
            err = error_at(pos_, "EOF while parsing a string");
            return false;
        }
        const char e = text_[pos_++];
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                const auto read_hex4 = [&](char32_t& v) {
                    // With fewer than four bytes left, the error is reported at the end of the
                    // text, whatever those bytes are.
                    if (pos_ + 4 > text_.size()) {
                        err = error_at(text_.size(), "EOF while parsing a string");
                        return false;
                    }
                    v = 0;
                    for (int k = 0; k < 4; ++k) {
                        const int h = hex_value(text_[pos_ + k]);
                        if (h < 0) {
                            err = error_at(pos_ + k, "invalid escape");
                            return false;
                        }
                        v = v * 16 + static_cast<char32_t>(h);
                    }
                    pos_ += 4;
                    return true;
                };
                char32_t cp = 0;
                if (!read_hex4(cp)) return false;
                // A low surrogate may only follow a high one. This error and the ones below point
                // at the backslash of the first escape.
                if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    err = error_at(esc, "lone trailing surrogate in hex escape");
                    return false;
                }
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (text_.substr(pos_, 2) != "\\u") {
                        err = error_at(esc, "lone leading surrogate in hex escape");
                        return false;
                    }
                    pos_ += 2;
                    char32_t low = 0;
                    if (!read_hex4(low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) {
                        err = error_at(esc, "lone leading surrogate in hex escape");
                        return false;
                    }
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                glasshand_util::append_utf8(out, cp);
                break;
            }
            default: err = error_at(esc, "invalid escape"); return false;
        }
    }
}

// With close ']' and the text "  ]", the whitespace is skipped, the bracket consumed and more set
// to false. With "}" instead it fails with the comma-or-bracket message.
bool Cursor::next_or_close(char close, bool& more, std::string& err) {
    const int c = peek();
    if (c == ',') {
        ++pos_;
        more = true;
        return true;
    }
    if (c == close) {
        ++pos_;
        more = false;
        return true;
    }
    // The callers shown pass only ']' or '}', so any close other than ']' is reported as an
    // object.
    if (c < 0) {
        err = error_at(pos_, close == ']' ? "EOF while parsing a list" : "EOF while parsing an object");
    } else {
        err = error_at(pos_, close == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
    }
    return false;
}

// Parses by recursive descent, with depth bounding the recursion. offset is taken after
// whitespace, so it points at the value's first byte. Containers also set end_offset one past
// their closing byte. On failure out is left partly filled.
bool Cursor::parse_value(Value& out, int depth, int max_depth, std::string& err) {
    const int c = peek();
    out.offset = pos_;
    switch (c) {
        case -1: err = error_at(pos_, "EOF while parsing a value"); return false;
        case 'n': out.kind = Value::Kind::null; return parse_literal("null", err);
        case 't':
            out.kind = Value::Kind::boolean;
            out.boolean = true;
            return parse_literal("true", err);
        case 'f':
            out.kind = Value::Kind::boolean;
            out.boolean = false;
            return parse_literal("false", err);
        case '"': out.kind = Value::Kind::string; return parse_string(out.text, err);
        case '[': {
            // With max_depth 2, "[[[]]]" fails at the third '[': the outer array opens at depth 1,
            // the next at 2, and the third would be 3. Scalars are never counted, so max_depth 0
            // still allows a bare number or string.
            if (depth + 1 > max_depth) {
                err = error_at(pos_, "recursion limit exceeded");
                return false;
            }
            out.kind = Value::Kind::array;
            ++pos_;
            // An empty array is accepted here, so that the loop below can treat a ']' right after
            // a comma as a trailing comma.
            if (peek() == ']') {
                ++pos_;
                out.end_offset = pos_;
                return true;
            }
            for (bool more = true; more;) {
                // This is reached only after a comma, so "[1,]" fails here.
                if (peek() == ']') {
                    err = error_at(pos_, "trailing comma");
                    return false;
                }
                // The element is appended before it is parsed, so a partly decoded element also
                // stays in the tree, where wipe_strings in parse can reach it.
                out.items.emplace_back();
                if (!parse_value(out.items.back(), depth + 1, max_depth, err)) return false;
                if (!next_or_close(']', more, err)) return false;
            }
            out.end_offset = pos_;
            return true;
        }
        case '{': {
            if (depth + 1 > max_depth) {
                err = error_at(pos_, "recursion limit exceeded");
                return false;
            }
            out.kind = Value::Kind::object;
            ++pos_;
            if (peek() == '}') {
                ++pos_;
                out.end_offset = pos_;
                return true;
            }
            for (bool more = true; more;) {
                const int k = peek();
                // Handles a '}' after a comma as a trailing comma, and also reports the end of the
                // text and unquoted keys.
                if (k != '"') {
                    err = error_at(pos_, k == '}' ? "trailing comma"
                                         : k < 0  ? "EOF while parsing an object"
                                                  : "key must be a string");
                    return false;
                }
                // Duplicate keys are kept as separate members in their order; nothing here merges
                // or rejects them.
                out.members.emplace_back();
                auto& member = out.members.back();
                if (!parse_string(member.key, err)) return false;
                const int colon = peek();
                if (colon != ':') {
                    err = error_at(pos_, colon < 0 ? "EOF while parsing an object" : "expected `:`");
                    return false;
                }
                ++pos_;
                if (!parse_value(member.value, depth + 1, max_depth, err)) return false;
                if (!next_or_close('}', more, err)) return false;
            }
            out.end_offset = pos_;
            return true;
        }
        default:
            // A leading '+' or '.' does not start a number and falls through to `expected value`.
            if (c == '-' || is_digit(c)) {
                out.kind = Value::Kind::number;
                return parse_number(out.text, err);
            }
            err = error_at(pos_, "expected value");
            return false;
    }
}

// Follows the same grammar and messages as parse_value but keeps open containers on a string used
// as a stack, so each level of nesting costs one byte and no recursion. Strings and numbers are
// decoded into scratch and then discarded.
bool Cursor::skip_value(std::string& err) {
    std::string stack;  // open containers, '[' or '{'
    std::string scratch;
    for (;;) {
        // A value is expected here.
        const int c = peek();
        bool opened = false;
        switch (c) {
            case -1: err = error_at(pos_, "EOF while parsing a value"); return false;
            case 'n':
                if (!parse_literal("null", err)) return false;
                break;
            case 't':
                if (!parse_literal("true", err)) return false;
                break;
            case 'f':
                if (!parse_literal("false", err)) return false;
                break;
            case '"':
                if (!parse_string(scratch, err)) return false;
                break;
            case '[':
                ++pos_;
                // Empty containers are closed at once and never pushed, so the stack holds only
                // containers still waiting for an element or a key.
                if (peek() == ']') {
                    ++pos_;
                } else {
                    stack.push_back('[');
                    opened = true;
                }
                break;
            case '{':
                ++pos_;
                if (peek() == '}') {
                    ++pos_;
                } else {
                    stack.push_back('{');
                    opened = true;
                }
                break;
            default:
                if (c == '-' || is_digit(c)) {
                    if (!parse_number(scratch, err)) return false;
                    break;
                }
                err = error_at(pos_, "expected value");
                return false;
        }
        // Inside a fresh object a key comes first; after a value, a separator or a closing byte.
        bool need_key = opened && stack.back() == '{';
        bool need_value = opened && stack.back() == '[';
        // Unwinds after a complete value. Each ',' asks for the next element or key of the
        // innermost container, and each closing byte pops it and completes the parent's value. For
        // [1,{"a":2}], after the 2 the '}' pops the object, then ']' pops the array and the stack
        // is empty.
        while (!need_key && !need_value && !stack.empty()) {
            bool more = false;
            if (!next_or_close(stack.back() == '[' ? ']' : '}', more, err)) return false;
            if (more) {
                need_key = stack.back() == '{';
                need_value = !need_key;
                // Applies the same trailing-comma rule as parse_value; a trailing comma inside an
                // object is caught by the key check below.
                if (need_value && peek() == ']') {
                    err = error_at(pos_, "trailing comma");
                    return false;
                }
            } else {
                stack.pop_back();
            }
        }
        // The key and colon are read here, and then continue goes back to the top of the loop to
        // read the member's value.
        if (need_key) {
            const int k = peek();
            if (k != '"') {
                err = error_at(pos_, k == '}' ? "trailing comma"
                                     : k < 0  ? "EOF while parsing an object"
                                              : "key must be a string");
                return false;
            }
            if (!parse_string(scratch, err)) return false;
            const int colon = peek();
            if (colon != ':') {
                err = error_at(pos_, colon < 0 ? "EOF while parsing an object" : "expected `:`");
                return false;
            }
            ++pos_;
            continue;
        }
        // The skip ends only with a value that leaves no open container; otherwise the next
        // element is read on the next round.
        if (stack.empty()) return true;
    }
}

// Starts at depth 0 because the top-level value has no enclosing container. Whitespace after the
// value is allowed; any other byte is `trailing characters`.
Result<Value> parse(std::string_view text, int max_depth) {
    Cursor cursor(text);
    Value v;
    std::string e;
    if (!cursor.parse_value(v, 0, max_depth, e)) {
        // Strings decoded before the failure are wiped before v is destroyed.
        wipe_strings(v);
        return err(std::move(e));
    }
    if (cursor.peek() != -1) {
        wipe_strings(v);
        return err(cursor.error("trailing characters"));
    }
    return v;
}

// Recurses through every item, every member key and every member value, so no string of the tree
// is left unwiped.
void wipe_strings(Value& v) noexcept {
    glasshand_util::wipe(v.text);
    for (Value& item : v.items) wipe_strings(item);
    for (Member& m : v.members) {
        glasshand_util::wipe(m.key);
        wipe_strings(m.value);
    }
}

}  // namespace glasshand_protocol::json
