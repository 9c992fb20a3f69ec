// Request and response lines.
#include <string>
#include <string_view>

#include "codec_core.hpp"
#include "cursor.hpp"
#include "tables.hpp"

namespace glasshand_protocol {

namespace codec {

// Builds the list of accepted names for a message, each in backquotes: {"a", "b"} gives "one of
// `a`, `b`", while a single name {"a"} gives just "`a`" without the "one of " prefix.
std::string one_of(const std::string_view* names, std::size_t count) {
    std::string out = count == 1 ? "" : "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

// Converts a run of decimal digits to an unsigned 64-bit value, returning false instead of
// wrapping when it would exceed UINT64_MAX; `out` is written only on success. The check `v > (MAX
// - d) / 10` is `v * 10 + d > MAX` without overflow: "18446744073709551615" fits,
// "18446744073709551616" fails at the last digit. Each char is taken as `c - '0'`, so callers pass
// digits only; an empty run yields 0.
bool literal_magnitude(std::string_view digits, std::uint64_t& out) {
    std::uint64_t v = 0;
    for (char c : digits) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

}  // namespace codec

namespace {

using codec::Ctx;
using json::Cursor;
using json::Value;

// Reads the records of a response that come straight from the message text: the response itself,
// its error record and the error code. Unknown keys of these records are skipped without building
// them and without a depth limit; `data` is read whole into a value (depth-limited) and then
// decoded.
class ResponseReader {
public:
    explicit ResponseReader(std::string_view text) : cur_(text) {}

    // After the response record, any further character the cursor finds is refused as trailing
    // characters, so one text holds exactly one response.
    Result<Response> read() {
        Response r;
        if (!response(r)) return err(std::move(error_));
        if (cur_.peek() != -1) return err(cur_.error("trailing characters"));
        return r;
    }

private:
    // Stores the message for read() and returns false, so every step can end with `return
    // fail(...)` and callers just propagate false.
    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }
    // Same as fail, with the line and column of the current cursor position.
    bool fail_here(std::string_view message) { return fail(cur_.error(message)); }

    // Message part naming the value at the cursor, for a wrong-type complaint. Fails (with the
    // reader's own message) when the value there is not even JSON.
    bool describe_here(std::string& out) {
        // Brackets are named without parsing them, so a huge or deeply nested container still gets
        // a plain type complaint. Other values are parsed on a copy of the cursor, which leaves
        // the real cursor where it was.
        const int c = cur_.peek();
        if (c == '[') {
            out = "array";
            return true;
        }
        if (c == '{') {
            out = "object";
            return true;
        }
        Value v;
        Cursor probe = cur_;
        if (!probe.parse_value(v, 0, 1, error_)) return false;
        out = json::describe(v);
        return true;
    }

    // The position is taken before probing, so the message points at the start of the offending
    // value, e.g. "invalid type: ..., expected a boolean".
    bool wrong_type(std::string_view expected) {
        const std::size_t at = cur_.pos();
        std::string what;
        if (!describe_here(what)) return false;
        return fail(cur_.error_at(at, "invalid type: " + what + ", expected " + std::string(expected)));
    }

    // Counts one more nesting level against json::kMaxDepth and steps over the opening bracket;
    // only containers this reader enters count, skipped values do not.
    bool enter(int& depth) {
        if (++depth > json::kMaxDepth) return fail_here("recursion limit exceeded");
        cur_.advance();
        return true;
    }

    // Reads `"key":` at the cursor (inside an object).
    bool key(std::string& out) {
        // A '}' here can only follow a comma, because callers test for '}' right after '{' before
        // asking for a key, so it is reported as a trailing comma.
        const int c = cur_.peek();
        if (c != '"') {
            return fail_here(c < 0      ? "EOF while parsing an object"
                             : c == '}' ? "trailing comma"
                                        : "key must be a string");
        }
        if (!cur_.parse_string(out, error_)) return false;
        const int colon = cur_.peek();
        if (colon != ':') return fail_here(colon < 0 ? "EOF while parsing an object" : "expected `:`");
        cur_.advance();
        return true;
    }

    // `out` is set before the literal is checked; on a malformed literal the false return makes
    // the caller discard it.
    bool boolean(bool& out) {
        const int c = cur_.peek();
        if (c == 't') {
            out = true;
            return cur_.parse_literal("true", error_);
        }
        if (c == 'f') {
            out = false;
            return cur_.parse_literal("false", error_);
        }
        if (c < 0) return fail_here("EOF while parsing a value");
        return wrong_type("a boolean");
    }

    bool text(std::string& out) {
        const int c = cur_.peek();
        if (c == '"') return cur_.parse_string(out, error_);
        if (c < 0) return fail_here("EOF while parsing a value");
        return wrong_type("a string");
    }

    // An error code: its wire string, or an object whose single key is the wire string and whose
    // value is null. Anything else is not a value this position can take.
    bool error_code(ErrorCode& out, int depth) {
        // Failures point at `at`, the start of the string or object, and list every wire string
        // from names::kErrorCode.
        const auto lookup = [&](const std::string& s, std::size_t at) {
            if (auto code = error_code_from_string(s)) {
                out = *code;
                return true;
            }
            return fail(cur_.error_at(at, "unknown variant " + json::quoted(s, json::kShownTextBytes) + ", expected " +
                                              codec::one_of(names::kErrorCode)));
        };
        const int c = cur_.peek();
        const std::size_t at = cur_.pos();
        if (c == '"') {
            std::string s;
            if (!cur_.parse_string(s, error_)) return false;
            return lookup(s, at);
        }
        // Object form, e.g. {"timeout":null}: exactly one entry whose value is null. An empty
        // object, a non-null value and a second entry are each refused; a comma directly before
        // '}' is reported as a trailing comma instead.
        if (c == '{') {
            if (!enter(depth)) return false;
            if (cur_.peek() == '}') {
                return fail(cur_.error_at(at,
                                          "invalid value: empty object, expected enum ErrorCode as a string or "
                                          "an object with a single key"));
            }
            std::string k;
            if (!key(k)) return false;
            if (!lookup(k, at)) return false;
            const int v = cur_.peek();
            if (v == 'n') {
                if (!cur_.parse_literal("null", error_)) return false;
            } else {
                if (v < 0) return fail_here("EOF while parsing a value");
                return wrong_type("unit variant ErrorCode::" + k);
            }
            const int close = cur_.peek();
            if (close == '}') {
                cur_.advance();
                return true;
            }
            if (close < 0) return fail_here("EOF while parsing an object");
            if (close != ',') return fail_here("expected `,` or `}`");
            // The complaint about a second entry points at the comma that starts it.
            const std::size_t comma = cur_.pos();
            cur_.advance();
            if (cur_.peek() == '}') return fail_here("trailing comma");
            return fail(cur_.error_at(comma,
                                      "invalid value: object with more than one entry, expected enum "
                                      "ErrorCode as a string or an object with a single key"));
        }
        if (c < 0) return fail_here("EOF while parsing a value");
        return fail_here("expected value");
    }

    // Object form needs both `code` and `message`, refuses a repeated one and skips unknown keys.
    // Array form is positional, [code, message]; surplus elements are still read (so a malformed
    // one reports its own error) before array_length refuses the count.
    bool error_info(ErrorInfo& out, int depth) {
        const int c = cur_.peek();
        if (c == '{') {
            if (!enter(depth)) return false;
            bool seen_code = false, seen_message = false;
            if (cur_.peek() == '}') {
                cur_.advance();
            } else {
                for (bool more = true; more;) {
                    std::string k;
                    const std::size_t key_at = cur_.pos();
                    if (!key(k)) return false;
                    if (k == "code" || k == "message") {
                        bool& seen = k == "code" ? seen_code : seen_message;
                        if (seen) return fail(cur_.error_at(key_at, "duplicate field `" + k + "`"));
                        seen = true;
                        if (k == "code" ? !error_code(out.code, depth) : !text(out.message)) return false;
                    } else if (!cur_.skip_value(error_)) {
                        return false;
                    }
                    if (!cur_.next_or_close('}', more, error_)) return false;
                }
            }
            // The cursor is just past the closing '}', so this is the brace's offset, where
            // missing-field messages point.
            const std::size_t end = cur_.pos() - 1;
            if (!seen_code) return fail(cur_.error_at(end, "missing field `code`"));
            if (!seen_message) return fail(cur_.error_at(end, "missing field `message`"));
            return true;
        }
        if (c == '[') {
            if (!enter(depth)) return false;
            std::size_t count = 0;
            if (cur_.peek() == ']') {
                cur_.advance();
            } else {
                for (bool more = true; more; ++count) {
                    if (count == 0) {
                        if (!error_code(out.code, depth)) return false;
                    } else if (count == 1) {
                        if (!text(out.message)) return false;
                    } else if (!cur_.skip_value(error_)) {
                        return false;
                    }
                    if (!cur_.next_or_close(']', more, error_)) return false;
                }
            }
            return array_length(count, 2, "struct ErrorInfo");
        }
        if (c < 0) return fail_here("EOF while parsing a value");
        return wrong_type("struct ErrorInfo");
    }

    // Checks the element count of a finished array form; the cursor stands just past its ']'.
    bool array_length(std::size_t count, std::size_t expected, const char* description) {
        // With count 1 and expected 2 the message reads "invalid length 1, expected struct
        // ErrorInfo with 2 elements"; with count 3 it reads "invalid length 3, expected 2
        // elements".
        const std::size_t end = cur_.pos() - 1;
        const std::string found = "invalid length " + std::to_string(count);
        if (count < expected) {
            return fail(cur_.error_at(
                end, found + ", expected " + description + " with " + std::to_string(expected) + " elements"));
        }
        if (count > expected) {
            return fail(cur_.error_at(end, found + ", expected " + std::to_string(expected) + " elements"));
        }
        return true;
    }

    // null leaves the response without data. Anything else is parsed starting at the current
    // depth, so the levels above `data` count toward json::kMaxDepth, and is then decoded with the
    // whole text in the context so errors carry line and column.
    bool data(std::optional<ResponseData>& out, int depth) {
        if (cur_.peek() == 'n') {
            out.reset();
            return cur_.parse_literal("null", error_);
        }
        Value v;
        if (!cur_.parse_value(v, depth, json::kMaxDepth, error_)) return false;
        Ctx ctx{cur_.text(), {}};
        if (!codec::decode_value(v, out.emplace(), ctx)) return fail(std::move(ctx.error));
        return true;
    }

    // null leaves the response without an error record; otherwise the record is read in place.
    bool error_field(std::optional<ErrorInfo>& out, int depth) {
        if (cur_.peek() == 'n') {
            out.reset();
            return cur_.parse_literal("null", error_);
        }
        return error_info(out.emplace(), depth);
    }

    // Object form: only `success` is required; `data` and `error` may be absent or null, a
    // repeated known key is refused and unknown keys are skipped. Array form is [success, data,
    // error] and must have exactly three elements.
    bool response(Response& r) {
        int depth = 0;
        const int c = cur_.peek();
        if (c == '{') {
            if (!enter(depth)) return false;
            bool seen[3] = {false, false, false};
            static constexpr std::string_view kKeys[3] = {"success", "data", "error"};
            if (cur_.peek() == '}') {
                cur_.advance();
            } else {
                for (bool more = true; more;) {
                    std::string k;
                    const std::size_t key_at = cur_.pos();
                    if (!key(k)) return false;
                    // Unknown keys keep which = -1 and fall to the default branch, which skips
                    // their value.
                    int which = -1;
                    for (int i = 0; i < 3; ++i) {
                        if (kKeys[i] == k) which = i;
                    }
                    if (which >= 0) {
                        if (seen[which]) return fail(cur_.error_at(key_at, "duplicate field `" + k + "`"));
                        seen[which] = true;
                    }
                    bool good = true;
                    switch (which) {
                        case 0: good = boolean(r.success); break;
                        case 1: good = data(r.data, depth); break;
                        case 2: good = error_field(r.error, depth); break;
                        default: good = cur_.skip_value(error_);
                    }
                    if (!good) return false;
                    if (!cur_.next_or_close('}', more, error_)) return false;
                }
            }
            if (!seen[0]) return fail(cur_.error_at(cur_.pos() - 1, "missing field `success`"));
            return true;
        }
        if (c == '[') {
            if (!enter(depth)) return false;
            std::size_t count = 0;
            if (cur_.peek() == ']') {
                cur_.advance();
            } else {
                for (bool more = true; more; ++count) {
                    bool good = true;
                    switch (count) {
                        case 0: good = boolean(r.success); break;
                        case 1: good = data(r.data, depth); break;
                        case 2: good = error_field(r.error, depth); break;
                        default: good = cur_.skip_value(error_);
                    }
                    if (!good) return false;
                    if (!cur_.next_or_close(']', more, error_)) return false;
                }
            }
            return array_length(count, 3, "struct Response");
        }
        if (c < 0) return fail_here("EOF while parsing a value");
        return wrong_type("struct Response");
    }

    Cursor cur_;
    std::string error_;
};

// Parses the whole text with the default depth limit, decodes it, then zeroes every string of the
// parsed tree whether decoding succeeded or not, before anything is returned.
template <class T>
Result<T> decode_whole(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return err(std::move(parsed).error());
    T out;
    Ctx ctx{text, {}};
    const bool decoded = codec::decode_value(parsed.value(), out, ctx);
    json::wipe_strings(parsed.value());
    if (!decoded) return err(std::move(ctx.error));
    return out;
}

}  // namespace

// The whole request, including its "type" tag and flattened kind fields, goes through the generic
// record encoder.
std::string encode_request(const Request& request) {
    json::Writer w;
    codec::encode_value(w, request);
    return w.take();
}

Result<Request> decode_request(std::string_view text) { return decode_whole<Request>(text); }

// `success` comes first; `data` and `error` are written only when present. The reader treats a
// missing entry like null, so an absent optional decodes back to an absent one and the round trip
// compares equal.
std::string encode_response(const Response& response) {
    json::Writer w;
    w.begin_object();
    w.key("success");
    w.boolean(response.success);
    if (response.data) {
        w.key("data");
        codec::encode_value(w, *response.data);
    }
    if (response.error) {
        w.key("error");
        codec::encode_value(w, *response.error);
    }
    w.end_object();
    return w.take();
}

// Responses are read by ResponseReader straight from the text rather than through decode_whole, so
// only the `data` entry is built as a parsed value.
Result<Response> decode_response(std::string_view text) { return ResponseReader(text).read(); }

}  // namespace glasshand_protocol
