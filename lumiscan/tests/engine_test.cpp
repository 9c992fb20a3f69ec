// The whole engine on the fixture models: model checks, end-to-end lines, failures, concurrency.
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

namespace lumiscan {
namespace {

using testing::Canvas;
using testing::load_fixture;

// Dim values are compared exactly, so det-identity's single input must be declared as 1 x 1 x 96 x
// 128, batch and channel fixed at one.
TEST(ModelInfo, ReadsDeclaredInputsAndOutputs) {
    const Dim h{96}, w{128}, one{1};
    auto det = load_fixture("det-identity.onnx");
    ASSERT_EQ(det.info().inputs.size(), 1u);
    EXPECT_EQ(det.info().inputs[0].name, "image");
    EXPECT_EQ(det.info().inputs[0].shape, (std::vector<Dim>{one, one, h, w}));
    EXPECT_EQ(det.info().outputs.size(), 1u);

    // Initializers are not inputs; symbolic dimensions are not fixed.
    auto rec = load_fixture("rec-columns.onnx");
    ASSERT_EQ(rec.info().inputs.size(), 1u);
    EXPECT_EQ(rec.info().inputs[0].shape, (std::vector<Dim>{std::nullopt, one, Dim{16}, std::nullopt}));

    // A model without a declared input shape: the reader reports it; OpenCV refuses to load it.
    std::ifstream in(testing::fixture("det-noshape.onnx"), std::ios::binary);
    // The doubled parentheses make this a vector built from the whole binary stream rather than a
    // function declaration.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reading the declared interface succeeds even though no shape is declared; only building a
    // runnable Model from the same bytes fails.
    auto info = parse_model_info(bytes);
    ASSERT_TRUE(info.ok());
    ASSERT_EQ(info->inputs.size(), 1u);
    EXPECT_FALSE(info->inputs[0].shape.has_value());
    EXPECT_FALSE(Model::from_bytes(bytes).ok());
    EXPECT_FALSE(Model::load_file(testing::fixture("no-such-model.onnx")).ok());

    // Damaged files are refused, never read past their end.
    auto good = bytes;
    // Every seventh prefix length from 1 up to one byte short of the file: results are discarded,
    // so the test only requires that each call returns without crashing or reading beyond the
    // buffer.
    for (std::size_t cut = 1; cut < good.size(); cut += 7) {
        std::vector<std::uint8_t> part(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
        (void)parse_model_info(part);
    }
    // A fixed seed keeps the 300 random 64-byte buffers the same on every run, so any failure
    // reproduces.
    std::mt19937 rng(1);
    for (int i = 0; i < 300; ++i) {
        std::vector<std::uint8_t> junk(64);
        for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
        (void)parse_model_info(junk);
    }
    EXPECT_FALSE(Model::from_bytes({0x3a, 0x05, 0x01}).ok());
}

TEST(OcrEngine, RefusesModelsWithoutTheNeededInterface) {
    auto det = load_fixture("det-identity.onnx");
    auto rec = load_fixture("rec-columns.onnx");
    // with_declared swaps in an altered declared interface while keeping the model itself, so each
    // case breaks exactly one requirement of the engine.
    ModelInfo no_inputs{{}, det.info().outputs};
    ModelInfo no_shape{{{"image", std::nullopt}}, det.info().outputs};
    ModelInfo no_outputs{rec.info().inputs, {}};
    ModelInfo two_dims{{{"lines", std::vector<Dim>{Dim{1}, Dim{16}}}}, rec.info().outputs};
    // 1LL << 40 is 1099511627776, the number that appears in the expected error text below.
    ModelInfo huge_height{{{"lines", std::vector<Dim>{Dim{1}, Dim{1}, Dim{1LL << 40}, Dim{}}}}, rec.info().outputs};
    struct Case {
        std::optional<Model> det, rec;
        std::string error;
    };
    // Detector problems are reported with the prefix "model", recognizer problems with
    // "recognition model"; the other model of each case is absent.
    const Case cases[] = {
        {det.with_declared(no_inputs), std::nullopt, "model has no inputs"},
        {det.with_declared(no_shape), std::nullopt, "model does not specify expected input shape"},
        {std::nullopt, rec.with_declared(no_inputs), "recognition model has no inputs"},
        {std::nullopt, rec.with_declared(no_shape), "recognition model does not specify input shape"},
        {std::nullopt, rec.with_declared(no_outputs), "recognition model has no outputs"},
        {std::nullopt, rec.with_declared(two_dims), "recognition model input has fewer than 3 dimensions"},
        {std::nullopt, rec.with_declared(huge_height), "recognition model input height 1099511627776 is out of range"},
    };
    for (const auto& c : cases) {
        auto e = OcrEngine::create(c.det, c.rec);
        ASSERT_FALSE(e.ok()) << c.error;
        EXPECT_EQ(e.error(), c.error);
    }
    // With a fixed height declared, that height is used (16 for rec-columns); when the height is
    // left unset, as in symbolic_height, the recognizer falls back to 50.
    EXPECT_EQ(OcrEngine::create(std::nullopt, load_fixture("rec-bias.onnx"))->recognizer()->model_height(), 50u);
    EXPECT_EQ(OcrEngine::create(std::nullopt, rec)->recognizer()->model_height(), 16u);
    ModelInfo symbolic_height{{{"lines", std::vector<Dim>{Dim{}, Dim{1}, Dim{}, Dim{}}}}, rec.info().outputs};
    EXPECT_EQ(OcrEngine::create(std::nullopt, rec.with_declared(symbolic_height))->recognizer()->model_height(), 50u);
}

using testing::Recognised;

// Runs the whole pipeline on the canvas and returns the recognised lines in reading order.
std::vector<Recognised> run(const OcrEngine& engine, const Canvas& canvas) {
    return testing::recognise(engine, canvas.view());
}

OcrEngine columns_engine(const std::string& recognizer = "rec-columns.onnx") {
    // value() unwraps the result, so a fixture that the engine refuses makes the calling test fail
    // at once.
    return OcrEngine::create(load_fixture("det-identity.onnx"), load_fixture(recognizer)).value();
}

TEST(OcrEngine, RecognisesBarsLineByLine) {
    auto engine = columns_engine();
    Canvas c(120, 80);
    // Three bars and two bars on the same row at y 10 merge into one five-letter line; the two
    // bars at y 50 form a second line.
    c.bars(10, 10, 3);
    c.bars(60, 10, 2);
    c.bars(10, 50, 2);
    auto lines = run(engine, c);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "AAAAA");
    EXPECT_EQ(lines[1].text, "AA");
    // The first character's box starts 3 px above the y at which the bars were drawn: 7 for 10, 47
    // for 50.
    EXPECT_EQ(lines[0].first_char.top, 7);
    EXPECT_EQ(lines[1].first_char.top, 47);

    // Nothing on the screen: no words, no lines.
    EXPECT_TRUE(run(engine, Canvas(50, 40)).empty());
    // A recognizer that only ever emits label 44 yields one "E" per line.
    auto bias = columns_engine("rec-bias.onnx");
    auto one = run(bias, c);
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[0].text, "E");
    EXPECT_EQ(one[1].text, "E");
}

TEST(OcrEngine, RecognitionFailuresCarryTheModelError) {
    Canvas c(120, 80);
    c.bars(10, 10, 3);
    // The inner catch checks the message and then rethrows, so EXPECT_THROW still sees the
    // exception and its type.
    EXPECT_THROW(
        {
            try {
                run(columns_engine("rec-96.onnx"), c);
            } catch (const std::runtime_error& e) {
                // rec-96 produces 96 columns per step while the alphabet has 97 entries, so
                // decoding fails with this message.
                EXPECT_STREQ(e.what(),
                             "model output had unexpected type or shape: output column count (96) does not "
                             "match alphabet size (97)");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_THROW(
        {
            try {
                run(columns_engine("rec-2d.onnx"), c);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(),
                             "model output had unexpected type or shape: expected recognition output to "
                             "have 3 dims but it has 2");
                throw;
            }
        },
        std::runtime_error);
}

TEST(OcrEngine, EightThreadsGetIdenticalResults) {
    auto engine = columns_engine();
    Canvas c(400, 300);
    std::mt19937 rng(3);
    // Nine rows 32 px apart by three columns 130 px apart, each a random 1 to 8 bars from seed 3;
    // every row yields at least one line.
    for (int row = 0; row < 9; ++row)
        for (int col = 0; col < 3; ++col) c.bars(10 + col * 130, 10 + row * 32, 1 + int(rng() % 8));
    const auto expected = run(engine, c);
    ASSERT_GE(expected.size(), 9u);
    std::vector<std::vector<Recognised>> got(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) got[t] = run(engine, c);
        });
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, expected);
    // They took turns: one network per model, whatever the number of threads.
    EXPECT_EQ(engine.detector()->model().networks(), 1u);
    EXPECT_EQ(engine.recognizer()->model().networks(), 1u);
}

// Lines of 1 to 29 bars, so that their widths fill several recognition batches.
Canvas lines_of_many_widths() {
    Canvas c(400, 300);
    // Operator precedence makes this 1 + (row * 7 % 29): rows 0 to 8 get 1, 8, 15, 22, 29, 7, 14,
    // 21 and 28 bars.
    for (int row = 0; row < 9; ++row) c.bars(10, 10 + row * 32, 1 + row * 7 % 29);
    return c;
}

TEST(Model, NetworksStayWithinTheirLimitAndGoWhenReleased) {
    auto model = load_fixture("rec-columns.onnx");
    EXPECT_EQ(model.networks(), 1u) << "loading proves the runtime accepts the model";
    // From here on at most two networks may exist at once; further callers of lease() wait for one
    // to be returned.
    model.limit_networks(2);
    std::atomic<int> leased{0}, most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                auto lease = model.lease();
                // leased counts leases held right now; the loop below raises most to that count,
                // since compare_exchange_weak reloads seen on each failure until most is at least
                // now.
                const int now = ++leased;
                for (int seen = most; seen < now && !most.compare_exchange_weak(seen, now);) {
                }
                // Holding the lease for 2 ms makes the six threads overlap, so the limit is
                // actually tested.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                --leased;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_LE(most.load(), 2);
    EXPECT_LE(model.networks(), 2u);

    // release_idle frees every network not under lease; none is leased once all threads have
    // joined.
    model.release_idle();
    EXPECT_EQ(model.networks(), 0u);
    {
        auto lease = model.lease();  // built again from the model bytes
        model.release_idle();
        EXPECT_EQ(model.networks(), 1u) << "a network in use stays";
    }
    // The lease ended with its scope, so its network is idle again and is freed.
    model.release_idle();
    EXPECT_EQ(model.networks(), 0u);
}

TEST(OcrEngine, OneNetworkPerModelUntilTheMemoryIsReleased) {
    auto engine = columns_engine();
    const auto c = lines_of_many_widths();
    const auto expected = run(engine, c);
    ASSERT_EQ(expected.size(), 9u);
    EXPECT_EQ(engine.detector()->model().networks(), 1u);
    EXPECT_EQ(engine.recognizer()->model().networks(), 1u);
    engine.release_memory();
    EXPECT_EQ(engine.detector()->model().networks(), 0u);
    EXPECT_EQ(engine.recognizer()->model().networks(), 0u);
    // Networks are rebuilt on demand after release_memory, and results do not change.
    EXPECT_EQ(run(engine, c), expected);
}

TEST(OcrEngine, RecognitionStopsBetweenBatchesOnceCancelled) {
    auto engine = columns_engine();
    const auto c = lines_of_many_widths();
    auto input = engine.prepare_input(c.view()).value();
    // The pipeline stages are run separately so that only recognition sees the cancel callback.
    const auto lines = engine.find_text_lines(input, engine.detect_words(input).value());
    int calls = 0;
    auto never = [&] {
        ++calls;
        return false;
    };
    ASSERT_TRUE(engine.recognize_text(input, lines, never).ok());
    // Each call of the callback precedes one recognition batch, so the count from a full run is
    // the number of batches.
    const int batches = calls;  // asked once before each batch
    ASSERT_GE(batches, 3);
    for (int stop_at = 1; stop_at <= batches; ++stop_at) {
        calls = 0;
        // The callback answers true at call number stop_at, covering a stop before the first batch
        // up to one before the last.
        auto result = engine.recognize_text(input, lines, [&] { return ++calls >= stop_at; });
        ASSERT_FALSE(result.ok()) << stop_at;
        EXPECT_EQ(result.error(), kCancelled);
        EXPECT_EQ(calls, stop_at) << "nothing runs after the check that answered true";
    }
}

}  // namespace
}  // namespace lumiscan
