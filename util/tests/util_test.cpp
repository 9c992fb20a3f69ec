/*
 * Tests the utility helpers, mostly through tables of cases. LineFramer turns byte chunks into
 * bounded lines. The UTF-8 helpers trim, fold case, split key combinations and encode text. The
 * tests also cover Base64 round trips and error messages, a one-shot ready notice sent through a
 * pipe descriptor named in an environment variable, and the viewer's access file and redirect
 * page. The ready tests change the process environment, so their fixture unsets the variable after
 * each test. Each viewer file test gets its own temporary directory.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "glasshand_util/base64.hpp"
#include "glasshand_util/lines.hpp"
#include "glasshand_util/ready.hpp"
#include "glasshand_util/text.hpp"
#include "glasshand_util/unique_fd.hpp"
#include "glasshand_util/viewer_access.hpp"

namespace {

using namespace glasshand_util;

// ---- line framing -----------------------------------------------------------

struct Out {
    std::string text;
    bool too_long;
    bool operator==(const Out&) const = default;
};

// Lines are drained after every chunk and again at the end. A trailing partial line therefore
// appears only when eof calls finish; otherwise it stays buffered and is never returned.
std::vector<Out> frame(const std::vector<std::string>& chunks, std::size_t max, bool eof) {
    LineFramer f(max);
    std::vector<Out> out;
    for (const auto& c : chunks) {
        f.feed(c);
        while (auto l = f.next()) out.push_back({l->text, l->too_long});
    }
    if (eof) f.finish();
    while (auto l = f.next()) out.push_back({l->text, l->too_long});
    return out;
}

// An over-limit line comes out as one entry with empty text and too_long set, whether it arrived
// in one chunk or several. Framing then resumes at the next newline.
TEST(LineFramer, SplitsBoundsAndSkips) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::size_t max;
        bool eof;
        std::vector<Out> lines;
    };
    // npos as the limit means no line is ever too long.
    const std::size_t kAny = std::string::npos;
    const std::vector<Case> cases = {
        {"one line in pieces", {"ab", "c", "d\n"}, kAny, false, {{"abcd", false}}},
        {"several in one chunk", {"a\nb\n\nc"}, kAny, false, {{"a", false}, {"b", false}, {"", false}}},
        {"partial kept at eof", {"a\nb"}, kAny, true, {{"a", false}, {"b", false}}},
        {"nothing at eof", {"a\n"}, kAny, true, {{"a", false}}},
        {"carriage return kept", {"x\r\n"}, kAny, false, {{"x\r", false}}},
        {"exactly the limit", {"abcd\n"}, 4, false, {{"abcd", false}}},
        {"over the limit in one chunk", {"abcde\nok\n"}, 4, false, {{"", true}, {"ok", false}}},
        {"over the limit across chunks", {"abc", "de", "fgh", "i\nok\n"}, 4, false, {{"", true}, {"ok", false}}},
        {"over the limit at eof", {"abcdef"}, 4, true, {{"", true}}},
        {"limit counts per line", {"abcd\nabcd\n"}, 4, false, {{"abcd", false}, {"abcd", false}}},
        {"zero limit", {"\na\n"}, 0, false, {{"", false}, {"", true}}},
    };
    // In the "zero limit" case, the empty first line fits a limit of 0 but "a" does not. The case
    // "several in one chunk" returns no "c" because there is no newline or eof after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frame(c.chunks, c.max, c.eof), c.lines);
    }
}

// Once finish has run, later input is ignored. The buffered "a" becomes the last line, and "b\n"
// never appears.
TEST(LineFramer, NothingAfterTheEnd) {
    LineFramer f;
    f.feed("a");
    f.finish();
    f.feed("b\n");
    EXPECT_TRUE(f.finished());
    ASSERT_TRUE(f.has_line());
    EXPECT_EQ(f.next()->text, "a");
    EXPECT_FALSE(f.next());
}

// A 3 MiB line is fed in 8192-byte pieces, which is 384 feeds. The default LineFramer must return
// it whole, so its default limit allows at least that size.
TEST(LineFramer, LongLineReadInSmallChunksIsWhole) {
    const std::string big(3 * 1024 * 1024, 'x');
    LineFramer f;
    for (std::size_t i = 0; i < big.size(); i += 8192) f.feed(std::string_view(big).substr(i, 8192));
    EXPECT_FALSE(f.has_line());
    f.feed("\n");
    auto line = f.next();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text.size(), big.size());
}

// Surrounding white space, including the carriage return and multi-byte Unicode spaces, is
// trimmed. Any invalid UTF-8 makes the whole line nullopt.
TEST(LineText, ChecksUtf8AndTrims) {
    EXPECT_EQ(line_text(" \t{\"a\":1}\r"), std::optional<std::string_view>("{\"a\":1}"));
    EXPECT_EQ(line_text("\xC2\xA0x\xE3\x80\x80"), std::optional<std::string_view>("x"));
    EXPECT_EQ(line_text(""), std::optional<std::string_view>(""));
    EXPECT_FALSE(line_text("{\"a\":\"\xff\"}"));
    EXPECT_FALSE(line_text("\xed\xa0\x80"));  // an encoded surrogate
}

// ---- text -------------------------------------------------------------------

TEST(Text, TrimEndAndAsciiLowerCase) {
    // Only the end is trimmed, so the two leading spaces stay.
    EXPECT_EQ(trim_unicode_end("  pw \xE2\x80\xA8\r\n"), "  pw");
    EXPECT_EQ(trim_unicode_end("\xc3\xa9"), "\xc3\xa9");
    EXPECT_EQ(trim_unicode_end("a\xff "), "a\xff");  // an invalid byte stops the trim
    EXPECT_EQ(trim_unicode(" \xff "), "\xff");
    // Only ASCII letters change. Non-ASCII bytes pass through untouched.
    EXPECT_EQ(to_lower_ascii("PNG JpEg \xC3\x84"), "png jpeg \xC3\x84");
}

// Names that Windows takes for one name fold alike; others do not.
TEST(Text, FoldCase) {
    // Each case says whether fold_case maps the two strings to the same text.
    struct Case {
        std::string a, b;
        bool same;
    };
    const std::vector<Case> cases = {
        {"Share", "sHARE", true},
        {"agent-automation", "AGENT-Automation", true},
        {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89", true},                                // été, ÉTÉ
        {"\xd0\xb4\xd0\xb8\xd1\x81\xd0\xba", "\xd0\x94\xd0\x98\xd0\xa1\xd0\x9a", true},  // диск, ДИСК
        {"\xcf\x83", "\xcf\x82", true},                                                  // σ and ς both fold to Σ
        {"\xf0\x90\x90\xa8", "\xf0\x90\x90\x80", true},                                  // Deseret, beyond the BMP
        {"stra\xc3\x9f"
         "e",
         "STRASSE", false},  // ß has no simple upper case
        {"a", "b", false},
        {"share", "share ", false},
        {"a\xff", "A\xff", true},  // an invalid byte stays, the rest folds
        {"a\xff", "a\xfe", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        EXPECT_EQ(fold_case(c.a) == fold_case(c.b), c.same);
    }
    // Folding goes toward upper case, so "Dr" followed by a multi-byte letter becomes "DR" and the
    // upper form of that letter.
    EXPECT_EQ(fold_case("Dr\xc3\xa9"), "DR\xc3\x89");
}

// One splitting rule for every key-combination table: at each '+', empty names kept, each name
// trimmed of Unicode white space (and nothing else: case is the tables' business).
TEST(Text, SplitKeyCombination) {
    using Names = std::vector<std::string_view>;
    // There is always one more name than there are '+' signs. So "" gives one empty name and " + "
    // gives two.
    const std::vector<std::pair<std::string_view, Names>> cases = {
        {"ctrl+shift+a", {"ctrl", "shift", "a"}},
        {" Ctrl + Alt ", {"Ctrl", "Alt"}},
        {"a++B", {"a", "", "B"}},
        {"", {""}},
        {" + ", {"", ""}},
        {"\xc2\xa0x\xe3\x80\x80+\ty\n", {"x", "y"}},
        {"\xff ", {"\xff"}},
    };
    for (const auto& [keys, names] : cases) {
        SCOPED_TRACE(keys);
        EXPECT_EQ(glasshand_util::split_key_combination(keys), names);
    }
}

// A whole number of seconds prints as "N s", including zero. Anything else prints in milliseconds,
// so 1500 gives "1500 ms".
TEST(Text, SecondsText) {
    EXPECT_EQ(glasshand_util::seconds_text(std::chrono::milliseconds(10000)), "10 s");
    EXPECT_EQ(glasshand_util::seconds_text(std::chrono::milliseconds(0)), "0 s");
    EXPECT_EQ(glasshand_util::seconds_text(std::chrono::milliseconds(1500)), "1500 ms");
}

TEST(Text, AppendUtf8RoundTripsThroughDecode) {
    // These code points sit on each side of the UTF-8 length boundaries: 0x7F/0x80 (1 to 2 bytes),
    // 0x7FF/0x800 (2 to 3), 0xFFFF/0x10000 (3 to 4). 0x10FFFF is the highest code point.
    const std::vector<char32_t> cps = {0x24, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
    std::string s;
    for (char32_t cp : cps) append_utf8(s, cp);
    EXPECT_TRUE(is_valid_utf8(s));
    EXPECT_EQ(decode_utf8(s), cps);
}

// ---- Base64 -----------------------------------------------------------------

TEST(Base64, RoundTripsEveryLength) {
    // The fixed seed makes the random bytes the same on every run.
    std::mt19937 rng(7);
    for (std::size_t len = 0; len < 64; ++len) {
        std::vector<std::uint8_t> bytes(len);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        const std::string text = base64_encode(bytes);
        // Four characters per three bytes, rounded up with padding. For a length of 4: (4 + 2) / 3
        // * 4 = 8.
        EXPECT_EQ(text.size(), (len + 2) / 3 * 4);
        auto back = base64_decode(text);
        ASSERT_TRUE(back) << len;
        EXPECT_EQ(*back, std::string(bytes.begin(), bytes.end()));
    }
}

TEST(Base64, ErrorsNameTheFault) {
    // Each message gives the character code and zero-based offset of the fault, so '!' in "ab!d"
    // is symbol 33 at offset 2. Padded input whose last symbol has nonzero bits that the padding
    // would drop is refused as an invalid last symbol.
    const std::pair<const char*, const char*> cases[] = {
        {"abc", "Invalid input length"},
        {"ab!d", "Invalid symbol 33, offset 2."},
        {"aGl=", "Invalid last symbol 108, offset 2."},
        {"aG==", "Invalid last symbol 71, offset 1."},
        {"a=bc", "Invalid symbol 61, offset 1."},
    };
    for (const auto& [in, message] : cases) {
        std::string error;
        EXPECT_FALSE(base64_decode(in, &error)) << in;
        EXPECT_EQ(error, message) << in;
        EXPECT_FALSE(base64_decode(in)) << in;  // no error text wanted: still refused
    }
}

// ---- the ready notice ---------------------------------------------------------

class ReadyNotice : public ::testing::Test {
protected:
    // Clears the variable even when a test fails midway, so the next test starts without it.
    void TearDown() override { ::unsetenv(ready::kReadyFdVariable); }
};

TEST_F(ReadyNotice, WritesOneByteOnceAndClosesThePipe) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd read_end(ends[0]);
    const int write_fd = ends[1];
    ::setenv(ready::kReadyFdVariable, std::to_string(write_fd).c_str(), 1);
    // Adopting reads the descriptor number and removes the variable, which the next line checks.
    ready::adopt_from_environment();
    EXPECT_EQ(std::getenv(ready::kReadyFdVariable), nullptr);
    EXPECT_EQ(::fcntl(write_fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);  // no child inherits it
    ready::notify();
    ready::notify();  // a second notice does nothing
    char buf[4];
    EXPECT_EQ(::read(read_end.get(), buf, sizeof buf), 1);
    // A pipe read returns 0 only once every write end is closed. The test never closes write_fd
    // itself, so this shows notify closed it after its one byte.
    EXPECT_EQ(::read(read_end.get(), buf, sizeof buf), 0);  // closed: end of file
}

TEST_F(ReadyNotice, IgnoresWhatIsNotAPipe) {
    // The file is unlinked at once. Its descriptor stays open, and that is all the test needs.
    char path[] = "/tmp/gh-ready-XXXXXX";
    UniqueFd file(::mkstemp(path));
    ASSERT_TRUE(file.valid());
    ::unlink(path);
    // This covers a regular file's descriptor, small standard descriptor numbers, a negative
    // number, non-numeric text, an empty value, trailing junk and a number too large to be open.
    // Each must be refused, and the variable removed all the same.
    const std::string not_pipes[] = {std::to_string(file.get()), "1", "2", "-1", "abc", "", "3x", "99999"};
    for (const auto& value : not_pipes) {
        SCOPED_TRACE(value);
        ::setenv(ready::kReadyFdVariable, value.c_str(), 1);
        ready::adopt_from_environment();
        EXPECT_EQ(std::getenv(ready::kReadyFdVariable), nullptr);
        ready::notify();
        struct stat st {};
        ASSERT_EQ(::fstat(file.get(), &st), 0);  // still open
        EXPECT_EQ(st.st_size, 0);                // nothing written
    }
}

// ---- the viewer's access file -----------------------------------------------

TEST(ViewerAccess, OneLineOfPortLabelAndToken) {
    // 63 characters is the longest label accepted; the 64-character case below is refused.
    const std::string label63(63, 'z');
    struct Case {
        std::string line;
        std::optional<ViewerAccess> access;
    } cases[] = {
        {"9224 k3x9 abc-_XYZ019\n", ViewerAccess{9224, "k3x9", "abc-_XYZ019"}},
        {"1 a t\n", ViewerAccess{1, "a", "t"}},
        {"65535 0 t\n", ViewerAccess{65535, "0", "t"}},
        {"9224 " + label63 + " t\n", ViewerAccess{9224, label63, "t"}},
        {"65536 a t\n", std::nullopt},
        {"0 a t\n", std::nullopt},
        {"09224 a t\n", std::nullopt},
        {"+9224 a t\n", std::nullopt},
        {"9224 a t", std::nullopt},
        {"9224 a \n", std::nullopt},
        {"9224 a t u\n", std::nullopt},
        {"9224 a t+/=\n", std::nullopt},
        {"9224 a t\n\n", std::nullopt},
        // The label: a DNS label of lowercase letters and digits, nothing else.
        {"9224 t\n", std::nullopt},  // no label (the earlier one-token line)
        {"9224  t\n", std::nullopt},
        {"9224 " + label63 + "z t\n", std::nullopt},  // 64 characters
        {"9224 Abc t\n", std::nullopt},
        {"9224 a-b t\n", std::nullopt},
        {"9224 a.b t\n", std::nullopt},
        {"9224 a_b t\n", std::nullopt},
        {"9224 a/b t\n", std::nullopt},
        {"9224 \xc3\xa9 t\n", std::nullopt},
        {"t\n", std::nullopt},
        {"", std::nullopt},
    };
    // The accepted form is a port from 1 to 65535 with no sign or leading zero, a label, and a
    // token of letters, digits, '-' or '_'. The three fields are separated by single spaces, with
    // exactly one final newline.
    for (const auto& c : cases) EXPECT_EQ(parse_viewer_access(c.line), c.access) << c.line;
    const ViewerAccess a{8080, "q7w2", "Zz-_09"};
    EXPECT_EQ(viewer_access_line(a), "8080 q7w2 Zz-_09\n");
    // Writing a line and parsing it back gives the same ViewerAccess.
    EXPECT_EQ(parse_viewer_access(viewer_access_line(a)), a);
    EXPECT_EQ(viewer_host(a), "q7w2.localhost:8080");
    EXPECT_EQ(viewer_url(a), "http://q7w2.localhost:8080/?token=Zz-_09");
}

class ViewerAccessFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/gh-viewer-access-XXXXXX";
        // mkdtemp fills in the XXXXXX in tmpl, so dir names the new directory.
        dir = ::mkdtemp(tmpl);
        file = dir / "viewer-token";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
    std::filesystem::path file;
};

TEST_F(ViewerAccessFile, WrittenPrivateReadBackAndRemovedOnlyWhenOurs) {
    std::string error;
    const ViewerAccess ours{9300, "firstlabel", "first-token"};
    ASSERT_TRUE(write_viewer_access(file, ours, error)) << error;
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The file must be a regular file readable and writable by the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_viewer_access(file, error), ours);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temporary file left

    // A later viewer's file is not removed on behalf of an earlier one.
    const ViewerAccess later{9301, "secondlabel", "second-token"};
    ASSERT_TRUE(write_viewer_access(file, later, error)) << error;
    // The file now holds the later viewer, so removing on behalf of ours leaves it in place.
    // Removal only happens when the content matches.
    remove_viewer_access(file, ours);
    EXPECT_EQ(read_viewer_access(file, error), later);
    remove_viewer_access(file, later);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(read_viewer_access(file, error), std::nullopt);
    EXPECT_EQ(error, "");  // missing is not an error
}

// A planted link is replaced, never written through, and never read; a file others may read is
// not taken for the viewer's.
TEST_F(ViewerAccessFile, LinksAndSharedFilesAreRefused) {
    // The access file path is made a symlink to a decoy that holds "keep".
    const auto decoy = dir / "decoy";
    { std::ofstream(decoy) << "keep\n"; }
    std::filesystem::create_symlink(decoy, file);
    std::string error;
    EXPECT_EQ(read_viewer_access(file, error), std::nullopt);
    EXPECT_NE(error, "");
    // Writing succeeds by replacing the link itself. The decoy still reads "keep" and the path is
    // no longer a symlink.
    ASSERT_TRUE(write_viewer_access(file, {9224, "lbl", "tok"}, error)) << error;
    std::ifstream in(decoy);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(file));

    ::chmod(file.c_str(), 0644);
    EXPECT_EQ(read_viewer_access(file, error), std::nullopt);
    EXPECT_NE(error.find("not a private file"), std::string::npos) << error;
}

// The page the browser is handed instead of the tokened URL: private, leading straight on to the
// URL, and removed only while it still leads to the viewer that asks.
TEST_F(ViewerAccessFile, RedirectPageLeadsToTheUrlAndIsRemovedOnlyWhenOurs) {
    const auto page = dir / "viewer.html";
    const ViewerAccess ours{9300, "firstlabel", "first-token"};
    EXPECT_EQ(viewer_url(ours), "http://firstlabel.localhost:9300/?token=first-token");
    std::string error;
    ASSERT_TRUE(write_viewer_page(page, ours, error)) << error;
    struct stat st {};
    ASSERT_EQ(::lstat(page.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(page);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), viewer_redirect_page(ours));
    // The page sends the browser on with location.replace to the exact tokened URL.
    EXPECT_NE(viewer_redirect_page(ours).find("location.replace(\"" + viewer_url(ours) + "\")"), std::string::npos);

    // Port, label and token all differ here, so the page stays.
    remove_viewer_page(page, {9301, "secondlabel", "second-token"});
    EXPECT_TRUE(std::filesystem::exists(page));
    // Same port and token but a different label still keeps the page, so the label is part of the
    // match.
    remove_viewer_page(page, {9300, "otherlabel", "first-token"});  // a later start on the same port
    EXPECT_TRUE(std::filesystem::exists(page));
    remove_viewer_page(page, ours);
    EXPECT_FALSE(std::filesystem::exists(page));
}

}  // namespace
