// lumiscan-run IMAGE.png MODELS_DIR [--repeat N] [--threads own|opencv|both]
//
// Runs the OCR pipeline on one PNG with MODELS_DIR/text-detection.onnx and
// MODELS_DIR/text-recognition.onnx, prints every recognised line with its box, then one line of
// stage timings (milliseconds, median over the repeats):
//   timing load=.. decode=.. prepare=.. detection=.. layout=.. recognition=.. total=.. words=.. lines=..
// OpenCV's loops run on the daemon's own threads (`own`, the default) or on OpenCV's built-in
// back-end (`opencv`). `both` alternates the two, run by run, and adds one line that compares them
// (median totals, own / opencv, and whether every run read the same lines):
//   threads own=.. opencv=.. ratio=.. same=yes|no
#include "lumiscan/loop_threads.hpp"
#include "lumiscan/ocr_engine.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int fail(const std::string& what) {
    std::fprintf(stderr, "lumiscan-run: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    int repeat = 1;
    std::string threads = "own";
    bool usage = argc < 3 || argc % 2 == 0;
    for (int i = 3; !usage && i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--repeat") {
            repeat = std::max(1, std::atoi(argv[i + 1]));
        } else if (option == "--threads") {
            threads = argv[i + 1];
        } else {
            usage = true;
        }
    }
    if (usage || (threads != "own" && threads != "opencv" && threads != "both"))
        return std::fprintf(stderr,
                            "usage: lumiscan-run IMAGE.png MODELS_DIR [--repeat N] [--threads own|opencv|both]\n"),
               2;
    auto own = std::make_shared<lumiscan::LoopThreads>();
    // Each back-end's run alternates with the other's, so both see the same machine.
    auto use = [&](bool own_threads) {
        cv::parallel::setParallelForBackend(own_threads ? own : nullptr, false);
        return own_threads;
    };
    use(threads != "opencv");

    std::ifstream in(argv[1], std::ios::binary);
    if (!in) return fail(std::string("cannot open ") + argv[1]);
    const std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    const auto t_load = Clock::now();
    const std::string dir = argv[2];
    auto det = lumiscan::Model::load_file(dir + "/text-detection.onnx");
    if (!det) return fail("detection model: " + det.error());
    auto rec = lumiscan::Model::load_file(dir + "/text-recognition.onnx");
    if (!rec) return fail("recognition model: " + rec.error());
    auto engine = lumiscan::OcrEngine::create(std::move(det).value(), std::move(rec).value());
    if (!engine) return fail("engine: " + engine.error());
    const double load_ms = ms_since(t_load);

    std::vector<double> decode, prepare, detection, layout, recognition, total, opencv_total;
    std::size_t words_found = 0;
    std::vector<std::optional<lumiscan::TextLine>> result;
    std::vector<std::string> first_read;
    bool same = true;
    for (int i = 0; i < (threads == "both" ? 2 * repeat : repeat); ++i) {
        const bool own_threads = threads == "both" ? use(i % 2 == 0) : threads == "own";
        const auto t0 = Clock::now();
        auto image = lumiscan::decode_png(png);
        if (!image) return fail("decode: " + image.error());
        decode.push_back(ms_since(t0));

        auto t = Clock::now();
        auto source = lumiscan::ImageSource::from_bytes(image->rgb, image->width, image->height);
        if (!source) return fail("image source: " + lumiscan::to_string(source.error()));
        auto input = engine->prepare_input(source.value());
        if (!input) return fail("prepare: " + input.error());
        prepare.push_back(ms_since(t));

        t = Clock::now();
        auto words = engine->detect_words(input.value());
        if (!words) return fail("detection: " + words.error());
        detection.push_back(ms_since(t));
        words_found = words->size();

        t = Clock::now();
        auto lines = engine->find_text_lines(input.value(), words.value());
        layout.push_back(ms_since(t));

        t = Clock::now();
        auto text = engine->recognize_text(input.value(), lines);
        if (!text) return fail("recognition: " + text.error());
        recognition.push_back(ms_since(t));
        // In `both`, the stage timings are those of the own threads' runs.
        const bool kept = threads != "both" || own_threads;
        (kept ? total : opencv_total).push_back(ms_since(t0));
        if (!kept)
            for (auto* stage : {&decode, &prepare, &detection, &layout, &recognition}) stage->pop_back();
        result = std::move(text).value();
        std::vector<std::string> read;
        for (const auto& line : result)
            if (line) read.push_back(line->text());
        if (i == 0) first_read = read;
        same = same && read == first_read;
    }

    std::size_t shown = 0;
    for (const auto& line : result) {
        if (!line) continue;
        lumiscan::IntRect box = line->chars.front().box;
        for (const auto& c : line->chars) {
            box.left = std::min(box.left, c.box.left), box.top = std::min(box.top, c.box.top);
            box.right = std::max(box.right, c.box.right), box.bottom = std::max(box.bottom, c.box.bottom);
        }
        std::printf("%d,%d %dx%d\t%s\n", box.left, box.top, box.width(), box.height(), line->text().c_str());
        ++shown;
    }
    std::printf(
        "timing load=%.1f decode=%.1f prepare=%.1f detection=%.1f layout=%.1f recognition=%.1f total=%.1f "
        "words=%zu lines=%zu\n",
        load_ms, median(decode), median(prepare), median(detection), median(layout), median(recognition), median(total),
        words_found, shown);
    if (threads == "both")
        std::printf("threads own=%.1f opencv=%.1f ratio=%.3f same=%s\n", median(total), median(opencv_total),
                    median(total) / median(opencv_total), same ? "yes" : "no");
    return 0;
}
