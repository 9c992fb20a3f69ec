// The wire reader and writer on their own.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "glasshand_protocol/json.hpp"
#include "glasshand_util/text.hpp"
#include "test_util.hpp"

namespace glasshand_protocol::json {
namespace {

// One writer case: the raw text handed to write_string and the exact JSON it must produce,
// surrounding quotes included.
struct EscapeCase {
    std::string text;
    std::string written;
};

// The escapes JSON requires, and DEL and the C1 controls, which a terminal would act on.
TEST(JsonWriter, EscapesControlCharactersOnly) {
    const std::vector<EscapeCase> cases = {
        {"line\nfeed", R"("line\nfeed")"},
        {"quote\"", R"("quote\"")"},
        {"back\\slash", R"("back\\slash")"},
        {std::string("\x01", 1), R"("\u0001")"},
        {std::string("\x1f", 1), R"("\u001f")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"\b\t\f\r", R"("\b\t\f\r")"},
        {"a/b\x7f", R"("a/b\u007f")"},
        {"\xc2\x80", R"("\u0080")"},
        {"\xc2\x9b[2J\xc2\x9f", R"("\u009b[2J\u009f")"},
        {"\x1b]0;t\x07", R"("\u001b]0;t\u0007")"},
        {"nbsp\xc2\xa0 \xc3\x80", "\"nbsp\xc2\xa0 \xc3\x80\""},  // U+00A0 and U+00C0 stay as they are
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
    };
    // Each case is also parsed back, so an escape the reader cannot undo fails here as well as a
    // wrong escape.
    for (const auto& c : cases) {
        std::string out;
        write_string(out, c.text);
        EXPECT_EQ(out, c.written);
        // And the reader gives the text back.
        auto back = parse(out);
        // ASSERT ends this case on a parse failure, so value() is never read from a failed result.
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back.value().text, c.text);
    }
}

// A truncated but well-begun sequence collapses into a single U+FFFD, while bytes that can never
// start or continue a valid character are replaced one by one. For example, E2 82 gives one
// replacement, the three-byte surrogate encoding gives three, and the four bytes beyond U+10FFFF
// give four.
TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacter) {
    // UTF-8 encoding of U+FFFD, the replacement character.
    const std::string fffd = "\xEF\xBF\xBD";
    const std::vector<EscapeCase> cases = {
        {"a\xFF"
         "b",
         "a" + fffd + "b"},
        {"\xC3", fffd},      // truncated two-byte sequence
        {"\xE2\x82", fffd},  // truncated three-byte sequence: one subpart
        {"\xE2\x82"
         "A",
         fffd + "A"},
        {"\xED\xA0\x80", fffd + fffd + fffd},             // encoded surrogate
        {"\xC0\xAF", fffd + fffd},                        // overlong
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
        {"ok \xC3\xA9", "ok \xC3\xA9"},
    };
    // sanitize_utf8 and write_string must agree, and the quoted output as a whole must be valid
    // UTF-8.
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_utf8(c.text), c.written);
        std::string out;
        write_string(out, c.text);
        EXPECT_EQ(out, "\"" + c.written + "\"");
        EXPECT_TRUE(glasshand_util::is_valid_utf8(out));
    }
}

// The writer adds commas between siblings and the colon after each key itself, and emits no
// whitespace at all.
TEST(JsonWriter, CompactStructure) {
    Writer w;
    w.begin_object();
    w.key("a");
    w.begin_array();
    w.integer(-5);
    // The largest unsigned 64-bit value must come out in full and not wrap to a negative number.
    w.unsigned_integer(18446744073709551615ULL);
    w.boolean(true);
    w.null_value();
    w.begin_object();
    w.end_object();
    w.end_array();
    w.key("b");
    w.string("x");
    w.end_object();
    EXPECT_EQ(w.text(), R"({"a":[-5,18446744073709551615,true,null,{}],"b":"x"})");
}

// Whitespace around the value, -0, exponents in either case, an escaped '/', and a bare scalar as
// the whole text are all valid.
TEST(JsonReader, AcceptsValidTexts) {
    const std::vector<std::string> texts = {
        R"({"a":[1,-0,0.5,1e3,-2.5E-3,true,false,null,"\u00e9\ud83d\ude00\/"]})", " \t\r\n[]\n ", R"({})", R"("")", "0",
    };
    for (const auto& t : texts) {
        auto v = parse(t);
        EXPECT_TRUE(v) << t << ": " << v.error();
    }
    auto v = parse(R"(["\u00e9\ud83d\ude00"])");
    ASSERT_TRUE(v);
    EXPECT_EQ(v.value().items[0].text, "\xC3\xA9\xF0\x9F\x98\x80");
}

// Message and position are checked as separate substrings, so the wording around them may change.
struct SyntaxCase {
    std::string text;
    std::string message;
    std::string position;
};

TEST(JsonReader, RefusesInvalidTextsWithPosition) {
    const std::vector<SyntaxCase> cases = {
        {"", "EOF while parsing a value", "line 1 column 1"},
        {"{\"a\":1,}", "trailing comma", "line 1 column 8"},
        {"[1,]", "trailing comma", "line 1 column 4"},
        {"{\"a\" 1}", "expected `:`", "line 1 column 6"},
        {"{1:2}", "key must be a string", "line 1 column 2"},
        {"[1 2]", "expected `,` or `]`", "line 1 column 4"},
        {"[01]", "invalid number", "line 1 column 3"},
        {"[1.]", "invalid number", "line 1 column 4"},
        {"[\"a\nb\"]", "control character", "line 1 column 4"},
        {"[\"\\x\"]", "invalid escape", "line 1 column 3"},
        {"[\"\\ud800\"]", "lone leading surrogate", "line 1 column 3"},
        {"[\"\\udc00\"]", "lone trailing surrogate", "line 1 column 3"},
        {"[\"\xFF\"]", "invalid UTF-8", "line 1 column 3"},
        {"[tru]", "expected ident", "line 1 column 5"},
        {"{\n  \"a\": 1\n} x", "trailing characters", "line 3 column 3"},
        {"[1", "EOF while parsing a list", "line 1 column 3"},
        {"{\"a\":1", "EOF while parsing an object", "line 1 column 7"},
        {"\"abc", "EOF while parsing a string", "line 1 column 5"},
        {"NaN", "expected value", "line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_FALSE(v) << c.text;
        test::expect_contains_all(v.error(), {c.message, c.position}, c.text);
    }
}

TEST(JsonReader, DepthLimitCountsTheOutermostValue) {
    // nested(2) yields "[[]]": n opening brackets, then n closing ones.
    const auto nested = [](int n) { return test::repeat("[", n) + test::repeat("]", n); };
    // The outermost array counts as level 1, so 127 arrays reach the limit and 128 exceed it.
    EXPECT_TRUE(parse(nested(127)));
    auto deep = parse(nested(128));
    ASSERT_FALSE(deep);
    EXPECT_NE(deep.error().find("recursion limit exceeded"), std::string::npos) << deep.error();
    // Far deeper input fails the same way, without exhausting the stack.
    EXPECT_FALSE(parse(nested(100000)));
    // The second argument replaces the default limit: 5 levels pass and 6 fail.
    EXPECT_TRUE(parse(nested(5), 5));
    EXPECT_FALSE(parse(nested(6), 5));
}

// Members are kept in input order with duplicates, and numbers keep their literal text. is_integer
// follows that text, so "2.50" is not an integer while "-0" is.
TEST(JsonReader, KeepsDuplicateKeysAndNumberLiterals) {
    auto v = parse(R"({"a":1,"a":2.50,"b":-0})");
    ASSERT_TRUE(v);
    ASSERT_EQ(v.value().members.size(), 3u);
    EXPECT_EQ(v.value().members[1].value.text, "2.50");
    EXPECT_FALSE(v.value().members[1].value.is_integer());
    EXPECT_TRUE(v.value().members[2].value.is_integer());
}

}  // namespace
}  // namespace glasshand_protocol::json
