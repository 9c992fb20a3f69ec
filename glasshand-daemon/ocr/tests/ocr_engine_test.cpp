// The OCR service's parts: wildcard matching, filtering, match assembly, model discovery, service
// creation and its once-only cell.
#include "lumiscan_service.hpp"

#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <array>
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
    // An empty pattern matches only empty text, as ("", "a") being false in the table shows.
    if (p.empty()) return t.empty();
    if (p[0] == U'*') {
        if (p.size() == 1) return true;
        // i runs from 0 (the star takes nothing) to t.size() (it takes everything), so each star
        // multiplies the work; this is fine for the short random cases only.
        for (std::size_t i = 0; i <= t.size(); ++i)
            if (reference_glob(p.substr(1), t.substr(i))) return true;
        return false;
    }
    // Every non-star pattern character needs one text character; '?' takes any one.
    if (t.empty()) return false;
    if (p[0] == U'?' || p[0] == t[0]) return reference_glob(p.substr(1), t.substr(1));
    return false;
}

// Encodes each code point in one to three bytes: é (U+00E9) becomes 0xC3 0xA9, which covers the
// test alphabets.
std::string utf8(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) {
        if (c < 0x80)
            out += char(c);
        else if (c < 0x800)
            out += char(0xC0 | (c >> 6)), out += char(0x80 | (c & 0x3F));
        else
            out += char(0xE0 | (c >> 12)), out += char(0x80 | ((c >> 6) & 0x3F)), out += char(0x80 | (c & 0x3F));
    }
    return out;
}

TEST(GlobMatch, Table) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // Brackets are literal, so "[a]" matches only "[a]"; '?' takes one whole character, so "?é?"
    // fits "xéy" though é is two bytes.
    const Case cases[] = {
        {"", "", true},           {"", "a", false},          {"*", "", true},
        {"*", "anything", true},  {"abc", "abc", true},      {"abc", "xabcx", false},
        {"ab*", "abcdef", true},  {"ab*", "xab", false},     {"????", "four", true},
        {"????", "fiver", false}, {"?", "", false},          {"a*c", "abbbc", true},
        {"a*c", "abbbd", false},  {"*.txt", "a.txt", true},  {"**a**", "xax", true},
        {"a*b*c", "aXbYc", true}, {"a*b*c", "aXcYb", false}, {"?é?", "xéy", true},
        {"[a]", "a", false},      {"[a]", "[a]", true},
    };
    for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

TEST(GlobMatch, AgreesWithTheDefinitionOnRandomCases) {
    // A fixed seed gives the same 20000 cases on every run, so a failure reproduces; patterns hold
    // up to 6 characters, texts up to 8.
    std::mt19937 rng(42);
    const std::u32string pattern_chars = U"ab?*é";
    const std::u32string text_chars = U"abé";
    for (int i = 0; i < 20000; ++i) {
        std::u32string p, t;
        for (auto n = rng() % 7; n > 0; --n) p += pattern_chars[rng() % pattern_chars.size()];
        for (auto n = rng() % 9; n > 0; --n) t += text_chars[rng() % text_chars.size()];
        // ASSERT stops at the first disagreement rather than reporting a flood of them.
        ASSERT_EQ(glob_match(utf8(p), utf8(t)), reference_glob(p, t)) << utf8(p) << " / " << utf8(t);
    }
}

TEST(GlobMatch, CraftedPatternsStayFast) {
    // Exponential for plain backtracking; quadratic at worst here (no timing asserted).
    std::string pattern;
    // Thirty "*a" pairs then "*b": with no b in the text, a backtracking matcher would try every
    // way of spreading 5000 a's among the stars.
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

// Character i gets the box {left + 10i, top + i%2, left + 10i + 9, top + 20}, so odd characters
// start one pixel lower and the line's top is the smallest of them.
lumiscan::TextLine line(std::string text, int left = 0, int top = 10) {
    lumiscan::TextLine l;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int x = left + int(i) * 10;
        l.chars.push_back({text[i], {x, top + int(i % 2), x + 9, top + 20}});
    }
    return l;
}

TEST(MatchesFromLines, SkipsAbsentAndBlankLinesAndBoxesTheWords) {
    // The absent line and the all-space line both yield no match.
    std::vector<std::optional<lumiscan::TextLine>> lines{line(" ab c "), std::nullopt, line("   "), line("x", 100, 5)};
    auto matches = matches_from_lines(lines);
    ASSERT_EQ(matches.size(), 2u);
    // Untrimmed text; the box covers the characters that are not spaces (x 10..49).
    EXPECT_EQ(matches[0], (gp::OcrMatch{" ab c ", 10, 10, 39, 20, 29, 20}));
    // Box 100..109 gives width 9, and the centre 100 + 9/2 = 104 shows the halving rounds down.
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
        // The name carries the process id and a steady-clock reading, so separate test processes
        // and successive folders get different names.
        path =
            fs::temp_directory_path() / ("glasshand-ocr-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(path);
    }
    // Runs even when an ASSERT returns early, so a failed test leaves no folder.
    ~TempDir() { fs::remove_all(path); }
};

std::string fixture(const char* name) { return std::string(LUMISCAN_FIXTURES) + "/" + name; }

TEST(FindModelsDir, LooksBesideTheExecutablesDirectory) {
    TempDir tmp;
    const auto exe = tmp.path / "bin" / "glasshand";
    const auto models = tmp.path / "models";
    fs::create_directories(tmp.path / "bin");
    // The executable file itself need not exist; only its directory is created, and the lookup
    // looks beside that directory.
    auto missing = find_models_dir_for(exe);
    ASSERT_FALSE(missing.ok());
    // rfind at position 0 is a starts-with test; the message continues past ". ".
    EXPECT_EQ(missing.error().rfind("Could not find OCR models at " + quoted_path(models) + ". ", 0), 0u)
        << missing.error();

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

    // For /glasshand the executable's directory is the root, which has no directory above it to
    // hold models.
    auto top = find_models_dir_for("/glasshand");
    ASSERT_FALSE(top.ok());
    EXPECT_EQ(top.error(), "Failed to compute models directory path");
}

std::vector<std::uint8_t> bars_rgba(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4, 0);
    // Three white 6 x 16 blocks at x 10, 22 and 34 on black; the working fixture pair reads them
    // as "AAA".
    for (std::uint32_t i = 0; i < 3; ++i)
        for (std::uint32_t y = 10; y < 26; ++y)
            for (std::uint32_t x = 10 + 12 * i; x < 16 + 12 * i; ++x) std::memset(&px[(y * w + x) * 4], 255, 4);
    return px;
}

TEST(CreateService, ReportsWhichStepFailed) {
    TempDir tmp;
    // Both names are cleared first, so a null argument leaves that file absent for the next
    // create_service.
    auto install = [&](const char* det, const char* rec) {
        fs::remove(tmp.path / "text-detection.onnx");
        fs::remove(tmp.path / "text-recognition.onnx");
        if (det) fs::copy_file(fixture(det), tmp.path / "text-detection.onnx");
        if (rec) fs::copy_file(fixture(rec), tmp.path / "text-recognition.onnx");
    };
    auto starts_with = [](const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; };

    // With detection missing, the error names the detection file by its quoted path.
    install(nullptr, "rec-columns.onnx");
    auto r = create_service(tmp.path);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(starts_with(
        r.error(), "Failed to load detection model from " + quoted_path(tmp.path / "text-detection.onnx") + ": "))
        << r.error();
    install("det-identity.onnx", "rec-noshape.onnx");
    r = create_service(tmp.path);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(starts_with(r.error(), "Failed to load recognition model from ")) << r.error();

    const auto rgba = bars_rgba(80, 40);
    const RgbaImage view{80, 40, rgba};
    // These pairs load, yet reading fails: the error is then the stage text from get_all_lines or
    // find_text, not a load error.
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
    // 100 bytes for an 80 x 40 frame that needs 80 * 40 * 4 = 12800, so the image source is
    // refused.
    EXPECT_EQ(good.value()->get_all_lines(RgbaImage{80, 40, {rgba.begin(), rgba.begin() + 100}}).error(),
              "Failed to create image source");
}

// The fixture models installed in a scratch folder, loaded as a service.
struct FixtureService {
    // Declared before service, so the service is released before the folder holding its model
    // files is removed.
    TempDir tmp;
    std::shared_ptr<const OcrService> service;
    FixtureService() {
        fs::copy_file(fixture("det-identity.onnx"), tmp.path / "text-detection.onnx");
        fs::copy_file(fixture("rec-columns.onnx"), tmp.path / "text-recognition.onnx");
        service = create_service(tmp.path).value();
    }
};

// A black frame with white blocks [left, right) x [top, bottom).
RgbaImage frame_with(std::uint32_t w, std::uint32_t h, std::initializer_list<std::array<std::uint32_t, 4>> blocks) {
    // Each block is copied row by row with one memset, so blocks must lie inside the frame: right
    // <= w and bottom <= h.
    RgbaImage f{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, 0)};
    for (const auto& [left, top, right, bottom] : blocks)
        for (std::uint32_t y = top; y < bottom; ++y)
            std::memset(&f.rgba[(std::size_t(y) * w + left) * 4], 255, (right - left) * 4);
    return f;
}

TEST(EngineService, StopsAtEveryStageOnceCancelled) {
    FixtureService fx;
    // Lines of several widths, so that recognition runs more than one batch.
    RgbaImage frame{400, 90, std::vector<std::uint8_t>(400 * 90 * 4, 0)};
    // Row r holds 9r + 1 bars (1, 10, 19, 28) 12 pixels apart in a 16-pixel band, giving four
    // lines of four widths.
    for (std::uint32_t row = 0; row < 4; ++row)
        for (std::uint32_t bar = 0; bar <= row * 9; ++bar)
            for (std::uint32_t y = 5 + row * 21; y < 21 + row * 21; ++y)
                std::memset(&frame.rgba[(y * 400 + 10 + bar * 12) * 4], 255, 6 * 4);
    int calls = 0;
    // A check that never cancels only counts how often the service asks.
    auto all = fx.service->get_all_lines(frame, [&] {
        ++calls;
        return false;
    });
    ASSERT_TRUE(all.ok()) << all.error();
    ASSERT_EQ(all->first.size(), 4u);
    // Asked before preparing, detecting, laying out and recognising, then before each batch: the
    // four lines have four widths, so four batches.
    const int checks = calls;
    ASSERT_EQ(checks, 4 + 4);
    // Cancelling at each check in turn: the check that says yes must be the last one asked, at
    // whatever stage, and find_text must ask at the same points.
    for (int stop_at = 1; stop_at <= checks; ++stop_at) {
        calls = 0;
        auto r = fx.service->find_text(frame, "A", false, false, [&] { return ++calls >= stop_at; });
        ASSERT_FALSE(r.ok()) << stop_at;
        EXPECT_EQ(r.error(), kRecognitionCancelled);
        EXPECT_EQ(calls, stop_at);
    }
}

TEST(RecognisedSize, FramesAboveTheLimitAreScaledToFit) {
    struct Case {
        std::uint32_t width, height;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    };
    const Case cases[] = {
        {1920, 1080, std::nullopt},   {3840, 2160, std::nullopt},    // exactly the limit
        {3841, 2160, {{3840, 2159}}}, {8192, 8192, {{2880, 2880}}},  // factor 0.3515625 exactly
        {7680, 4320, {{3840, 2160}}}, {65535, 1, std::nullopt},     {65535, 200, {{52133, 159}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(recognised_size(c.width, c.height), c.size) << c.width << "x" << c.height;
        if (c.size) {
            // Every scaled size must fit the limit, e.g. 2880 * 2880 = 8294400 = 3840 * 2160.
            EXPECT_LE(std::uint64_t{c.size->first} * c.size->second, kMaxRecognisedPixels);
        }
    }
    // Boxes found on the scaled frame go back to desktop pixels; the centre follows the new box.
    EXPECT_EQ(to_desktop({"a", 100, 50, 40, 10, 120, 55}, 2.0, 2.0), (gp::OcrMatch{"a", 200, 100, 80, 20, 240, 110}));
    // The expected box is the scaled edges rounded (left 4.5 to 5, right 9; top 3.75 to 4, bottom
    // 7.5 to 8), not the scaled width 4.5, with the centre recomputed as 5 + 4/2, 4 + 4/2.
    EXPECT_EQ(to_desktop({"b", 3, 3, 3, 3, 4, 4}, 1.5, 1.25), (gp::OcrMatch{"b", 5, 4, 4, 4, 7, 6}));
}

TEST(EngineService, ReadsAFrameAboveTheLimitScaledAndAnswersInDesktopPixels) {
    FixtureService fx;
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
    spdlog::set_level(spdlog::level::debug);
    // 4000 x 2400 is read at 3718 x 2230; a block near the far corner must come back where it is.
    auto lines = fx.service->get_all_lines(frame_with(4000, 2400, {{3000, 2000, 3600, 2100}}));
    const auto logged = sink->last_formatted();
    // A logger built with no sinks: later output goes nowhere and the capture holds only this
    // call's lines.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("quiet"));
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& l) {
        return l.find("[debug] Desktop of 4000x2400 read scaled to 3718x2230") != std::string::npos;
    })) << ::testing::PrintToString(logged);
    ASSERT_TRUE(lines.ok()) << lines.error();
    ASSERT_EQ(lines->first.size(), 1u);
    const auto& m = lines->first[0];
    // The fixture detector reads the frame at 128 x 96 (about 31 desktop pixels a model pixel).
    EXPECT_NEAR(m.x, 3000, 40);
    EXPECT_NEAR(m.y, 2000, 40);
    EXPECT_NEAR(m.x + m.width, 3600, 40);
    EXPECT_NEAR(m.y + m.height, 2100, 40);
}

TEST(ServiceCell, RunsItsInitialiserOnceEvenWhenItThrows) {
    ServiceCell cell;
    int calls = 0;
    auto throwing = [&]() -> std::shared_ptr<const OcrService> {
        ++calls;
        throw std::runtime_error("model file vanished");
    };
    // A throwing initialiser yields nullptr, and the second get does not run it again.
    EXPECT_EQ(cell.get(throwing), nullptr);
    EXPECT_EQ(cell.get(throwing), nullptr);
    EXPECT_EQ(calls, 1);

    // Callers arriving during a slow creation wait and then share its outcome.
    struct Dummy : OcrService {
        LinesResult get_all_lines(RgbaImage, const CancelCheck&) const override { return gp::err("unused"); }
        LinesResult find_text(RgbaImage, const std::string&, bool, bool, const CancelCheck&) const override {
            return gp::err("unused");
        }
        void release_memory() const override {}
        std::size_t networks() const override { return 0; }
    };
    ServiceCell slow;
    std::atomic<int> created{0};
    std::vector<std::shared_ptr<const OcrService>> seen(8);
    std::vector<std::thread> threads;
    // The 50 ms sleep keeps the first creation running while the other seven threads arrive.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            seen[i] = slow.get([&]() -> std::shared_ptr<const OcrService> {
                ++created;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return std::make_shared<Dummy>();
            });
        });
    for (auto& t : threads) t.join();
    // One creation for eight callers, all holding the same pointer, shows the latecomers waited
    // instead of creating their own.
    EXPECT_EQ(created.load(), 1);
    for (const auto& s : seen) {
        EXPECT_NE(s, nullptr);
        EXPECT_EQ(s, seen[0]);
    }
}

}  // namespace
