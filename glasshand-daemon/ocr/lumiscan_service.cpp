/*
 * Implements the OCR service on the lumiscan engine. The model files are looked up in a "models"
 * directory two levels above the running executable, loaded once per process through ServiceCell,
 * and wrapped in EngineService. Each recognition takes over an RGBA frame, shrinks it first when
 * it exceeds kMaxRecognisedPixels, runs the engine's stages with cancellation checks between them,
 * and maps the boxes back to desktop pixels. find_text reuses the full line list and keeps lines
 * by substring or glob, optionally after lower-casing both sides.
 */
#include "lumiscan_service.hpp"

#include "glasshand_daemon/text.hpp"
#include "glasshand_util/executable.hpp"

#include <lumiscan/loop_threads.hpp>
#include <lumiscan/ocr_engine.hpp>

#include <opencv2/imgproc.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace glasshand_daemon::ocr {

namespace gp = glasshand_protocol;
namespace fs = std::filesystem;

std::string quoted_path(const fs::path& path) {
    std::string out = "\"";
    for (char c : path.string()) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

namespace {
// The parent of a path, none for a root or a bare name.
std::optional<fs::path> parent_of(const fs::path& p) {
    // A path with no relative part (empty or a bare root) has no parent. A bare name such as
    // "daemon" has an empty parent_path, so it gives none too.
    if (!p.has_relative_path()) return std::nullopt;
    auto parent = p.parent_path();
    if (parent.empty()) return std::nullopt;
    return parent;
}
}  // namespace

void use_own_loop_threads() { lumiscan::use_own_loop_threads(); }

// For /opt/g/bin/daemon the parent is /opt/g/bin, its parent is /opt/g, and the models are looked
// up in /opt/g/models. Both model files must exist there. A status error leaves a file status that
// does not count as existing, so it reads as not found.
gp::Result<fs::path> find_models_dir_for(const fs::path& executable) {
    auto dir = parent_of(executable);
    auto root = dir ? parent_of(*dir) : std::nullopt;
    if (!root) return gp::err("Failed to compute models directory path");
    const fs::path models = *root / "models";
    std::error_code ec;
    const bool found = fs::exists(fs::status(models / kDetectionModelFile, ec)) &&
                       fs::exists(fs::status(models / kRecognitionModelFile, ec));
    if (!found)
        return gp::err("Could not find OCR models at " + quoted_path(models) +
                       ". Build the project so that its models step copies text-detection.onnx and "
                       "text-recognition.onnx there.");
    spdlog::debug("Found models directory at {}", quoted_path(models));
    return models;
}

gp::Result<fs::path> find_models_dir() {
    std::error_code ec;
    const auto exe = glasshand_util::own_executable(ec);
    if (ec) return gp::err("Failed to get executable path: " + ec.message());
    return find_models_dir_for(exe);
}

// Example: 7680 x 4320 is 33,177,600 pixels against a limit of 8,294,400, so the factor is
// sqrt(0.25) = 0.5, giving 3840 x 2160. The floor keeps the result within the limit, and the
// minimum of 1 stops a very thin frame from collapsing to zero.
std::optional<std::pair<std::uint32_t, std::uint32_t>> recognised_size(std::uint32_t width, std::uint32_t height) {
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels <= kMaxRecognisedPixels) return std::nullopt;
    // The same factor both ways, rounded down, so that the scaled frame stays within the limit.
    const double factor = std::sqrt(static_cast<double>(kMaxRecognisedPixels) / static_cast<double>(pixels));
    auto scaled = [factor](std::uint32_t v) {
        return std::max<std::uint32_t>(static_cast<std::uint32_t>(std::floor(v * factor)), 1);
    };
    return std::pair{scaled(width), scaled(height)};
}

// The left and right edges are scaled and rounded separately, and the width is their difference,
// so boxes that touch in the scaled frame still touch. With a scale of 2, x 10 and width 5 become
// left 20, width 10 and centre 25.
gp::OcrMatch to_desktop(const gp::OcrMatch& m, double scale_x, double scale_y) {
    auto x = [&](std::int64_t v) { return static_cast<std::int32_t>(std::lround(static_cast<double>(v) * scale_x)); };
    auto y = [&](std::int64_t v) { return static_cast<std::int32_t>(std::lround(static_cast<double>(v) * scale_y)); };
    const std::int32_t left = x(m.x), top = y(m.y);
    const std::int32_t width = x(std::int64_t{m.x} + m.width) - left, height = y(std::int64_t{m.y} + m.height) - top;
    return gp::OcrMatch{m.text, left, top, width, height, left + width / 2, top + height / 2};
}

namespace {

class EngineService final : public OcrService {
public:
    explicit EngineService(lumiscan::OcrEngine engine) : engine_(std::move(engine)) {}

    // Cancellation is asked before any work, after input preparation, after word detection, after
    // line finding, and inside recognize_text between its batches. A failure logs its cause but
    // returns only the short top-level text.
    LinesResult get_all_lines(RgbaImage image, const CancelCheck& cancelled) const override {
        auto fail = [](const char* top, const std::string& cause) {
            spdlog::warn("{}: {}", top, cause);
            return gp::err(std::string(top));
        };
        auto stop = [&] { return cancelled && cancelled(); };
        auto stopped = [] { return gp::err(kRecognitionCancelled); };
        if (stop()) return stopped();
        // Extra bytes beyond width * height * 4 are allowed (they are cut off below). Fewer bytes
        // fail before any OpenCV call reads the buffer.
        const std::size_t needed = std::size_t{image.width} * image.height * 4;
        if (image.rgba.size() < needed) return fail("Failed to create image source", "image data is too short");
        spdlog::trace("Image loaded: {}x{}", image.width, image.height);
        // A frame beyond the limit is read scaled down; its boxes are scaled back at the end.
        double scale_x = 1, scale_y = 1;
        if (const auto size = recognised_size(image.width, image.height)) {
            // The Mat wraps the frame's own buffer without copying it. The scale factors are taken
            // before `image` is replaced by the scaled copy, and that replacement frees the
            // full-size buffer.
            const cv::Mat frame(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC4,
                                image.rgba.data());
            cv::Mat scaled;
            cv::resize(frame, scaled, cv::Size(static_cast<int>(size->first), static_cast<int>(size->second)), 0, 0,
                       cv::INTER_AREA);
            spdlog::debug("Desktop of {}x{} read scaled to {}x{}", image.width, image.height, size->first,
                          size->second);
            scale_x = static_cast<double>(image.width) / size->first;
            scale_y = static_cast<double>(image.height) / size->second;
            image = RgbaImage{size->first, size->second, std::vector<std::uint8_t>(scaled.datastart, scaled.dataend)};
        }
        // Only the first width * height * 4 bytes go to the engine, so any trailing bytes of an
        // unscaled frame are ignored.
        auto source = lumiscan::ImageSource::from_bytes(
            std::span(image.rgba).first(std::size_t{image.width} * image.height * 4), image.width, image.height);
        if (!source) return fail("Failed to create image source", lumiscan::to_string(source.error()));
        auto input = engine_.prepare_input(source.value());
        if (!input) return fail("Failed to prepare OCR input", input.error());
        // Swapping with an empty vector releases the buffer's memory; clear would keep its
        // capacity.
        std::vector<std::uint8_t>().swap(image.rgba);  // the prepared input is all that is read from here on
        if (stop()) return stopped();
        auto words = engine_.detect_words(input.value());
        if (!words) return fail("Failed to detect words", words.error());
        spdlog::trace("Detected {} word regions", words->size());
        if (stop()) return stopped();
        auto lines = engine_.find_text_lines(input.value(), words.value());
        if (stop()) return stopped();
        auto text = engine_.recognize_text(input.value(), lines, cancelled);
        // The engine's own cancel error becomes kRecognitionCancelled, the same error the checks
        // between stages return.
        if (!text && text.error() == lumiscan::kCancelled) return stopped();
        if (!text) return fail("Failed to recognize text", text.error());
        auto matches = matches_from_lines(text.value());
        if (scale_x != 1 || scale_y != 1)
            for (auto& m : matches) m = to_desktop(m, scale_x, scale_y);
        spdlog::debug("Detected {} text lines", matches.size());
        // Here the total equals the number of lines returned, because matches_from_lines has
        // already dropped empty lines.
        const auto count = static_cast<std::uint32_t>(matches.size());
        return std::pair{std::move(matches), count};
    }

    LinesResult find_text(RgbaImage image, const std::string& text, bool pattern, bool ignore_case,
                          const CancelCheck& cancelled) const override {
        // A search always recognises the whole frame first. The total it reports is the unfiltered
        // line count, not the number kept.
        auto all = get_all_lines(std::move(image), cancelled);
        if (!all) return all;
        auto& [matches, total] = all.value();
        auto kept = filter_matches(matches, text, pattern, ignore_case);
        spdlog::debug("Found {} matching lines for '{}' out of {} total lines", kept.size(), text, total);
        return std::pair{std::move(kept), total};
    }

    void release_memory() const override { engine_.release_memory(); }

    // Counts the networks of the detector and the recognizer, skipping either one the engine
    // lacks.
    std::size_t networks() const override {
        std::size_t n = 0;
        if (engine_.detector()) n += engine_.detector()->model().networks();
        if (engine_.recognizer()) n += engine_.recognizer()->model().networks();
        return n;
    }

private:
    lumiscan::OcrEngine engine_;
};

}  // namespace

// The detection model is loaded first and the recognition model second. A failure of either stops
// before the engine is built, and its message names the quoted path.
gp::Result<std::shared_ptr<const OcrService>> create_service(const fs::path& dir) {
    const auto det_path = dir / kDetectionModelFile, rec_path = dir / kRecognitionModelFile;
    spdlog::debug("Loading OCR detection model from {}", quoted_path(det_path));
    auto det = lumiscan::Model::load_file(det_path);
    if (!det) return gp::err("Failed to load detection model from " + quoted_path(det_path) + ": " + det.error());
    spdlog::debug("Loading OCR recognition model from {}", quoted_path(rec_path));
    auto rec = lumiscan::Model::load_file(rec_path);
    if (!rec) return gp::err("Failed to load recognition model from " + quoted_path(rec_path) + ": " + rec.error());
    auto engine = lumiscan::OcrEngine::create(std::move(det).value(), std::move(rec).value());
    if (!engine) return gp::err("Failed to create OCR engine: " + engine.error());
    spdlog::debug("OCR engine initialized successfully");
    return std::shared_ptr<const OcrService>(std::make_shared<EngineService>(std::move(engine).value()));
}

// The lock is held while the factory runs, so concurrent first callers wait for the models to
// load. After that every call returns the cached pointer, which is null when the factory returned
// null or threw.
std::shared_ptr<const OcrService> ServiceCell::get(const Factory& create) {
    std::lock_guard lk(mutex_);
    if (!done_) {
        done_ = true;  // set first: a throwing initialiser is not run again either
        try {
            value_ = create();
        } catch (const std::exception& e) {
            spdlog::error("Failed to initialize OCR service: {}", e.what());
        } catch (...) {
            spdlog::error("Failed to initialize OCR service: unknown error");
        }
    }
    return value_;
}

// Any failure to find or load the models is logged and cached as null. Later locate requests then
// see no service without a second attempt.
std::shared_ptr<const OcrService> get_ocr_service() {
    static ServiceCell cell;
    return cell.get([]() -> std::shared_ptr<const OcrService> {
        auto dir = find_models_dir();
        if (!dir) {
            spdlog::error("Failed to find OCR models: {}", dir.error());
            return nullptr;
        }
        auto service = create_service(dir.value());
        if (!service) {
            spdlog::error("Failed to initialize OCR service: {}", service.error());
            return nullptr;
        }
        return std::move(service).value();
    });
}

// The match covers the whole text, not a substring. It works on decoded code points, so "?"
// matches one character rather than one byte, and "*" matches any run, including an empty one.
// Trace for "a*c" against "abxc": after "a", the star marks t=1; "c" fails on "b" and on "x", each
// failure retrying from the next mark, then matches "c" at t=3, so the result is true.
bool glob_match(std::string_view pattern_text, std::string_view subject) {
    const auto pat = text::decode_utf8(pattern_text);
    const auto txt = text::decode_utf8(subject);
    // Iterative matching with one backtrack point (the last star): the same answers as trying every
    // split after each star, in O(|pattern| * |text|) at worst instead of exponential time.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < txt.size()) {
        if (p < pat.size() && pat[p] == U'*') {
            star = p++;
            mark = t;
        } else if (p < pat.size() && (pat[p] == U'?' || pat[p] == txt[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == U'*') ++p;
    return p == pat.size();
}

// Absent lines and lines whose text is only white space are dropped. Each remaining line's box is
// the union of its non-space character boxes, and its centre uses integer halving.
std::vector<gp::OcrMatch> matches_from_lines(const std::vector<std::optional<lumiscan::TextLine>>& lines) {
    std::vector<gp::OcrMatch> out;
    for (const auto& line : lines) {
        if (!line) continue;
        std::string text = line->text();
        if (text::trim_unicode(text).empty()) continue;
        bool any = false;
        lumiscan::IntRect box{};
        for (const auto& c : line->chars) {
            // Space characters do not widen the box, so it spans only from the first to the last
            // visible character.
            if (c.ch == ' ') continue;  // words are the runs between spaces
            if (!any) box = c.box, any = true;
            box.left = std::min(box.left, c.box.left), box.top = std::min(box.top, c.box.top);
            box.right = std::max(box.right, c.box.right), box.bottom = std::max(box.bottom, c.box.bottom);
        }
        // A line whose characters are all spaces has no box and is dropped, even though its text
        // was non-empty.
        if (!any) continue;
        const std::int32_t w = box.right - box.left, h = box.bottom - box.top;
        out.push_back(gp::OcrMatch{std::move(text), box.left, box.top, w, h, box.left + w / 2, box.top + h / 2});
    }
    return out;
}

std::vector<gp::OcrMatch> filter_matches(const std::vector<gp::OcrMatch>& matches, const std::string& needle_text,
                                         bool pattern, bool ignore_case) {
    // The needle is lower-cased once and each line's text once per line. An empty needle keeps
    // every line in substring mode, but none in pattern mode, since every kept text is non-empty.
    const std::string needle = ignore_case ? text::to_lower(needle_text) : needle_text;
    std::vector<gp::OcrMatch> kept;
    for (const auto& m : matches) {
        const std::string hay = ignore_case ? text::to_lower(m.text) : m.text;
        if (pattern ? glob_match(needle, hay) : hay.find(needle) != std::string::npos) kept.push_back(m);
    }
    return kept;
}

}  // namespace glasshand_daemon::ocr
