// The OCR service's parts: wildcard matching, filtering, match assembly, model discovery, service
// creation and its once-only cell.
#include "lumiscan_service.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

namespace fs = std::filesystem;
namespace gp = glasshand_protocol;
using namespace glasshand_daemon::ocr;

namespace {

// The matcher as defined: after a star, try the rest against every suffix, longest first.
bool reference_glob(std::u32string_view p, std::u32string_view t) {
    if (p.empty()) return t.empty();
    if (p[0] == U'*') {
        if (p.size() == 1) return true;
        for (std::size_t i = 0; i <= t.size(); ++i)
            if (reference_glob(p.substr(1), t.substr(i))) return true;
        return false;
    }
    if (t.empty()) return false;
    if (p[0] == U'?' || p[0] == t[0]) return reference_glob(p.substr(1), t.substr(1));
    return false;
}

std::string utf8(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) {
        if (c < 0x80) out += char(c);
        else if (c < 0x800) out += char(0xC0 | (c >> 6)), out += char(0x80 | (c & 0x3F));
        else out += char(0xE0 | (c >> 12)), out += char(0x80 | ((c >> 6) & 0x3F)), out += char(0x80 | (c & 0x3F));
    }
    return out;
}

TEST(GlobMatch, Table) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    const Case cases[] = {
        {"", "", true},         {"", "a", false},          {"*", "", true},          {"*", "anything", true},
        {"abc", "abc", true},   {"abc", "xabcx", false},   {"ab*", "abcdef", true},  {"ab*", "xab", false},
        {"????", "four", true}, {"????", "fiver", false},  {"?", "", false},         {"a*c", "abbbc", true},
        {"a*c", "abbbd", false}, {"*.txt", "a.txt", true}, {"**a**", "xax", true},   {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXcYb", false}, {"?é?", "xéy", true},   {"[a]", "a", false},      {"[a]", "[a]", true},
    };
    for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

TEST(GlobMatch, AgreesWithTheDefinitionOnRandomCases) {
    std::mt19937 rng(42);
    const std::u32string pattern_chars = U"ab?*é";
    const std::u32string text_chars = U"abé";
    for (int i = 0; i < 20000; ++i) {
        std::u32string p, t;
        for (auto n = rng() % 7; n > 0; --n) p += pattern_chars[rng() % pattern_chars.size()];
        for (auto n = rng() % 9; n > 0; --n) t += text_chars[rng() % text_chars.size()];
        ASSERT_EQ(glob_match(utf8(p), utf8(t)), reference_glob(p, t)) << utf8(p) << " / " << utf8(t);
    }
}

TEST(GlobMatch, CraftedPatternsStayFast) {
    // Exponential for plain backtracking; quadratic at worst here (no timing asserted).
    std::string pattern;
    for (int i = 0; i < 30; ++i) pattern += "*a";
    pattern += "*b";
    EXPECT_FALSE(glob_match(pattern, std::string(5000, 'a')));
    EXPECT_TRUE(glob_match(pattern, std::string(5000, 'a') + "b"));
}

gp::OcrMatch match(std::string text) { return gp::OcrMatch{std::move(text), 0, 0, 1, 1, 0, 0}; }

TEST(FilterMatches, SubstringsPatternsAndCase) {
    const std::vector<gp::OcrMatch> lines{match("Save File"), match("ÄRGER"), match("save"), match("Open")};
    struct Case {
        std::string text;
        bool pattern, ignore_case;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"Save", false, false, {"Save File"}},
        {"save", false, true, {"Save File", "save"}},
        {"ärger", false, true, {"ÄRGER"}},
        {"ärger", false, false, {}},
        {"", false, false, {"Save File", "ÄRGER", "save", "Open"}},
        {"", true, false, {}},
        {"save", true, false, {"save"}},
        {"SAVE*", true, true, {"Save File", "save"}},
        {"????", true, false, {"save", "Open"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> kept;
        for (const auto& m : filter_matches(lines, c.text, c.pattern, c.ignore_case)) kept.push_back(m.text);
        EXPECT_EQ(kept, c.kept) << c.text << " pattern=" << c.pattern << " ignore_case=" << c.ignore_case;
    }
}

lumiscan::TextLine line(std::string text, int left = 0, int top = 10) {
    lumiscan::TextLine l;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int x = left + int(i) * 10;
        l.chars.push_back({text[i], {x, top + int(i % 2), x + 9, top + 20}});
    }
    return l;
}

TEST(MatchesFromLines, SkipsAbsentAndBlankLinesAndBoxesTheWords) {
    std::vector<std::optional<lumiscan::TextLine>> lines{line(" ab c "), std::nullopt, line("   "), line("x", 100, 5)};
    auto matches = matches_from_lines(lines);
    ASSERT_EQ(matches.size(), 2u);
    // Untrimmed text; the box covers the characters that are not spaces (x 10..49).
    EXPECT_EQ(matches[0], (gp::OcrMatch{" ab c ", 10, 10, 39, 20, 29, 20}));
    EXPECT_EQ(matches[1], (gp::OcrMatch{"x", 100, 5, 9, 20, 104, 15}));
}

TEST(QuotedPath, EscapesLikeADebugString) {
    EXPECT_EQ(quoted_path("/opt/glass hand/models"), "\"/opt/glass hand/models\"");
    EXPECT_EQ(quoted_path("/a\"b\\c"), "\"/a\\\"b\\\\c\"");
    EXPECT_EQ(quoted_path(std::string("/a\nb\x01")), "\"/a\\nb\\u{1}\"");
}

// A scratch folder for each test, removed afterwards.
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("glasshand-ocr-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

std::string fixture(const char* name) { return std::string(LUMISCAN_FIXTURES) + "/" + name; }

TEST(FindModelsDir, LooksBesideTheExecutablesDirectory) {
    TempDir tmp;
    const auto exe = tmp.path / "bin" / "glasshand";
    const auto models = tmp.path / "models";
    fs::create_directories(tmp.path / "bin");
    auto missing = find_models_dir_for(exe);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().rfind("Could not find OCR models at " + quoted_path(models) + ". ", 0), 0u) << missing.error();

    fs::create_directories(models);
    fs::copy_file(fixture("det-identity.onnx"), models / "text-detection.onnx");
    EXPECT_FALSE(find_models_dir_for(exe).ok()) << "both files are needed";
    // A link that resolves counts; a dangling one does not.
    fs::create_symlink(tmp.path / "nowhere.onnx", models / "text-recognition.onnx");
    EXPECT_FALSE(find_models_dir_for(exe).ok());
    fs::remove(models / "text-recognition.onnx");
    fs::create_symlink(fixture("rec-columns.onnx"), models / "text-recognition.onnx");
    auto found = find_models_dir_for(exe);
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(found.value(), models);

    auto top = find_models_dir_for("/glasshand");
    ASSERT_FALSE(top.ok());
    EXPECT_EQ(top.error(), "Failed to compute models directory path");
}

std::vector<std::uint8_t> bars_rgba(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4, 0);
    for (std::uint32_t i = 0; i < 3; ++i)
        for (std::uint32_t y = 10; y < 26; ++y)
            for (std::uint32_t x = 10 + 12 * i; x < 16 + 12 * i; ++x) std::memset(&px[(y * w + x) * 4], 255, 4);
    return px;
}

TEST(CreateService, ReportsWhichStepFailed) {
    TempDir tmp;
    auto install = [&](const char* det, const char* rec) {
        fs::remove(tmp.path / "text-detection.onnx");
        fs::remove(tmp.path / "text-recognition.onnx");
        if (det) fs::copy_file(fixture(det), tmp.path / "text-detection.onnx");
        if (rec) fs::copy_file(fixture(rec), tmp.path / "text-recognition.onnx");
    };
    auto starts_with = [](const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; };

    install(nullptr, "rec-columns.onnx");
    auto r = create_service(tmp.path);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(starts_with(r.error(), "Failed to load detection model from " + quoted_path(tmp.path / "text-detection.onnx") + ": "))
        << r.error();
    install("det-identity.onnx", "rec-noshape.onnx");
    r = create_service(tmp.path);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(starts_with(r.error(), "Failed to load recognition model from ")) << r.error();

    const auto rgba = bars_rgba(80, 40);
    const RgbaView view{80, 40, rgba};
    install("det-identity.onnx", "rec-96.onnx");
    auto narrow = create_service(tmp.path);
    ASSERT_TRUE(narrow.ok()) << narrow.error();
    EXPECT_EQ(narrow.value()->get_all_lines(view).error(), "Failed to recognize text");
    install("det-symbolic.onnx", "rec-columns.onnx");
    auto symbolic = create_service(tmp.path);
    ASSERT_TRUE(symbolic.ok());
    EXPECT_EQ(symbolic.value()->find_text(view, "A", false, false).error(), "Failed to detect words");

    install("det-identity.onnx", "rec-columns.onnx");
    auto good = create_service(tmp.path);
    ASSERT_TRUE(good.ok());
    auto lines = good.value()->get_all_lines(view);
    ASSERT_TRUE(lines.ok()) << lines.error();
    ASSERT_EQ(lines->first.size(), 1u);
    EXPECT_EQ(lines->first[0].text, "AAA");
    EXPECT_EQ(good.value()->get_all_lines(RgbaView{80, 40, std::span(rgba).first(100)}).error(),
              "Failed to create image source");
}

TEST(ServiceCell, RunsItsInitialiserOnceEvenWhenItThrows) {
    ServiceCell cell;
    int calls = 0;
    auto throwing = [&]() -> std::shared_ptr<const OcrService> {
        ++calls;
        throw std::runtime_error("model file vanished");
    };
    EXPECT_EQ(cell.get(throwing), nullptr);
    EXPECT_EQ(cell.get(throwing), nullptr);
    EXPECT_EQ(calls, 1);

    // Callers arriving during a slow creation wait and then share its outcome.
    struct Dummy : OcrService {
        LinesResult get_all_lines(RgbaView) const override { return gp::err("unused"); }
        LinesResult find_text(RgbaView, const std::string&, bool, bool) const override { return gp::err("unused"); }
    };
    ServiceCell slow;
    std::atomic<int> created{0};
    std::vector<std::shared_ptr<const OcrService>> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            seen[i] = slow.get([&]() -> std::shared_ptr<const OcrService> {
                ++created;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return std::make_shared<Dummy>();
            });
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(created.load(), 1);
    for (const auto& s : seen) {
        EXPECT_NE(s, nullptr);
        EXPECT_EQ(s, seen[0]);
    }
}

}  // namespace
