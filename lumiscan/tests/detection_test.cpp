// Detection: model input fitting, post-processing of the probability map and its geometry.
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace lumiscan {
namespace {

cv::Mat map_with(int w, int h, std::initializer_list<cv::Rect> blocks, float value = 1.0f) {
    cv::Mat m(h, w, CV_32F, cv::Scalar(0));
    for (const auto& b : blocks) m(b).setTo(value);
    return m;
}

TEST(DetectionPostProcessing, ThresholdAreaAndHoles) {
    struct Case {
        const char* name;
        cv::Mat map;
        float min_area;
        std::size_t words;
    };
    cv::Mat ring = map_with(40, 40, {cv::Rect(5, 5, 20, 20)});
    ring(cv::Rect(10, 10, 10, 10)).setTo(0);
    const Case cases[] = {
        // A 5x5 block: extent 4, grown to 10 x 10 = 100.
        {"at threshold is background", map_with(30, 30, {cv::Rect(5, 5, 5, 5)}, 0.2f), 100, 0},
        {"just above threshold is text", map_with(30, 30, {cv::Rect(5, 5, 5, 5)}, std::nextafter(0.2f, 1.0f)), 100, 1},
        {"grown area exactly 100 is kept", map_with(30, 30, {cv::Rect(5, 5, 5, 5)}), 100, 1},
        {"grown area 100 below a limit of 100.1", map_with(30, 30, {cv::Rect(5, 5, 5, 5)}), 100.1f, 0},
        {"grown 10 x 9 = 90 is dropped", map_with(30, 30, {cv::Rect(5, 5, 5, 4)}), 100, 0},
        {"a region with a hole is one word", ring, 100, 1},
        {"two regions", map_with(60, 30, {cv::Rect(5, 5, 10, 10), cv::Rect(30, 5, 10, 10)}), 100, 2},
    };
    for (const auto& c : cases) {
        auto words = words_from_probabilities(c.map, 0.2f, c.min_area);
        EXPECT_EQ(words.size(), c.words) << c.name;
    }
    auto w = words_from_probabilities(map_with(30, 30, {cv::Rect(5, 5, 5, 5)}), 0.2f, 100);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], (RotatedRect{{7, 7}, {0, 1}, 10, 10}));
}

TEST(DetectionPostProcessing, WordsComeInRasterOrderOfTheirBorders) {
    // B starts highest, then A (left) and C (right) start on the same row.
    cv::Mat m = map_with(100, 60, {cv::Rect(60, 20, 10, 10), cv::Rect(40, 2, 10, 10), cv::Rect(5, 20, 10, 10)});
    auto words = words_from_probabilities(m, 0.2f, 100);
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0].center.x, 44.5f);
    EXPECT_EQ(words[1].center.x, 9.5f);
    EXPECT_EQ(words[2].center.x, 64.5f);
}

TEST(Geometry, SimplificationDropsPointsWithinTolerance) {
    // A closed square traced point by point keeps only its corners.
    std::vector<PointI> square;
    for (int x = 0; x < 10; ++x) square.push_back({x, 0});
    for (int y = 0; y < 10; ++y) square.push_back({10, y});
    for (int x = 10; x > 0; --x) square.push_back({x, 10});
    for (int y = 10; y > 0; --y) square.push_back({0, y});
    EXPECT_EQ(simplify_closed(square, 2.0f), (std::vector<PointI>{{0, 0}, {10, 0}, {10, 10}, {0, 10}}));

    // A bump of exactly 2 is dropped, one above 2 is kept.
    const std::vector<PointI> flat{{0, 0}, {10, 2}, {20, 0}, {20, -30}, {0, -30}};
    EXPECT_EQ(simplify_closed(flat, 2.0f), (std::vector<PointI>{{0, 0}, {20, 0}, {20, -30}, {0, -30}}));
    const std::vector<PointI> bump{{0, 0}, {10, 3}, {20, 0}, {20, -30}, {0, -30}};
    EXPECT_EQ(simplify_closed(bump, 2.0f), bump);
}

TEST(Geometry, MinimumAreaRectangle) {
    EXPECT_FALSE(min_area_rect({}).has_value());
    // Axis-aligned: the starting box is never replaced by an edge-aligned one of equal area.
    auto box = min_area_rect({{0, 0}, {20, 0}, {20, 10}, {0, 10}});
    ASSERT_TRUE(box);
    EXPECT_EQ(*box, (RotatedRect{{10, 5}, {0, 1}, 20, 10}));
    // A rectangle turned by 45 degrees: area 2 * (sqrt(2) * 10) * (sqrt(2) * 5) = 200 < the 15 x 15 box.
    auto turned = min_area_rect({{0, 5}, {5, 0}, {15, 10}, {10, 15}});
    ASSERT_TRUE(turned);
    EXPECT_NEAR(turned->width * turned->height, 100.0f, 1e-3);
    EXPECT_NEAR(turned->center.x, 7.5f, 1e-4);
    EXPECT_NEAR(turned->center.y, 7.5f, 1e-4);
    EXPECT_NEAR(std::fabs(turned->up.x), std::sqrt(0.5f), 1e-5);
    // The corners, in their fixed order, span the rectangle again.
    auto corners = RotatedRect{{10, 5}, {0, 1}, 20, 10}.corners();
    EXPECT_EQ(corners[0], (PointF{0, 0}));
    EXPECT_EQ(corners[1], (PointF{20, 0}));
    EXPECT_EQ(corners[2], (PointF{20, 10}));
    EXPECT_EQ(corners[3], (PointF{0, 10}));
}

TEST(TextDetector, PadsSmallImagesAndScalesLargeOnes) {
    auto engine = OcrEngine::create(testing::load_fixture("det-identity.onnx"), std::nullopt).value();
    const auto& det = *engine.detector();
    // Smaller than the model (128 x 96): padded with -0.5, no scaling, padding cut off again.
    testing::Canvas small(40, 30);
    small.fill(10, 10, 20, 20, 200);
    auto input = engine.prepare_input(small.view()).value();
    auto probs = det.detect_text_pixels(input);
    ASSERT_TRUE(probs.ok()) << probs.error();
    ASSERT_EQ(probs->rows, 30);
    ASSERT_EQ(probs->cols, 40);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) ASSERT_EQ(probs->at<float>(y, x), input.grey.at<float>(y, x) + 0.5f);
    auto words = engine.detect_words(input).value();
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0].box(), (BoxF{7, 7, 22, 22}));

    // Larger than the model in both dimensions: down to 128 x 96 and back up to the image size.
    testing::Canvas large(256, 192);
    large.fill(0, 0, 256, 192, 255);
    auto big = det.detect_text_pixels(engine.prepare_input(large.view()).value());
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(big->rows, 192);
    EXPECT_EQ(big->cols, 256);
    EXPECT_FLOAT_EQ(big->at<float>(100, 200), 1.0f);
}

// What a detector with a 128 x 96 model computing `model` gives for `grey`: the image padded with
// -0.5 at the bottom and right up to the model's size, scaled to it, run, cut back to the image's
// part and scaled to the image size, both scalings bilinear with half-pixel centres.
cv::Mat expected_probabilities(const cv::Mat& grey, cv::Mat (*model)(const cv::Mat&)) {
    const int pad_bottom = std::max(96 - grey.rows, 0), pad_right = std::max(128 - grey.cols, 0);
    cv::Mat padded(grey.rows + pad_bottom, grey.cols + pad_right, CV_32F, cv::Scalar(-0.5));
    grey.copyTo(padded(cv::Rect(0, 0, grey.cols, grey.rows)));
    const cv::Mat out = model(testing::half_pixel_bilinear(padded, 128, 96));
    const cv::Mat kept = out(cv::Rect(0, 0, 128 - pad_right, 96 - pad_bottom)).clone();
    return testing::half_pixel_bilinear(kept, grey.cols, grey.rows);
}

cv::Mat plus_half(const cv::Mat& in) { return in + 0.5f; }  // det-identity.onnx

cv::Mat lower_right_neighbour(const cv::Mat& in) {  // det-shift.onnx
    cv::Mat out(in.size(), CV_32F, cv::Scalar(0));  // zero past the model's edge
    in(cv::Rect(1, 1, in.cols - 1, in.rows - 1)).copyTo(out(cv::Rect(0, 0, in.cols - 1, in.rows - 1)));
    return out + 0.5f;
}

TEST(TextDetector, PadsWithMinusHalfAtTheBottomAndRight) {
    // The shift fixture shows each pixel's lower right neighbour, so the padding shows in the last
    // kept column and row: -0.5 + 0.5 = 0.
    auto engine = OcrEngine::create(testing::load_fixture("det-shift.onnx"), std::nullopt).value();
    const cv::Size sizes[] = {
        {40, 30},   // padded in both directions, not scaled
        {40, 200},  // padded on the right, scaled in height
        {300, 30},  // padded at the bottom, scaled in width
    };
    for (const auto size : sizes) {
        const PreparedInput input{testing::noise(size.width, size.height, 5)};
        auto probs = engine.detector()->detect_text_pixels(input);
        ASSERT_TRUE(probs.ok()) << probs.error();
        ASSERT_EQ(probs->size(), size);
        EXPECT_LE(cv::norm(*probs, expected_probabilities(input.grey, lower_right_neighbour), cv::NORM_INF), 1e-5)
            << size;
    }
    const PreparedInput small{testing::noise(40, 30, 6)};
    auto probs = engine.detector()->detect_text_pixels(small).value();
    EXPECT_EQ(probs.at<float>(10, 39), 0.0f);
    EXPECT_EQ(probs.at<float>(29, 10), 0.0f);
    EXPECT_EQ(probs.at<float>(10, 10), small.grey.at<float>(11, 11) + 0.5f);
}

TEST(TextDetector, ScalesBilinearlyWithHalfPixelCentresBothWays) {
    // The identity fixture gives grey + 0.5: what comes back is the image scaled to the model's size
    // (after padding where it is smaller) and the probabilities scaled back.
    auto engine = OcrEngine::create(testing::load_fixture("det-identity.onnx"), std::nullopt).value();
    const cv::Size sizes[] = {{200, 150}, {300, 60}, {90, 250}};
    for (const auto size : sizes) {
        const PreparedInput input{testing::noise(size.width, size.height, 9)};
        auto probs = engine.detector()->detect_text_pixels(input);
        ASSERT_TRUE(probs.ok()) << probs.error();
        ASSERT_EQ(probs->size(), size);
        EXPECT_LE(cv::norm(*probs, expected_probabilities(input.grey, plus_half), cv::NORM_INF), 1e-5) << size;
    }
}

TEST(TextDetector, RefusesModelsOfTheWrongShape) {
    testing::Canvas c(20, 20);
    auto symbolic = OcrEngine::create(testing::load_fixture("det-symbolic.onnx"), std::nullopt).value();
    auto input = symbolic.prepare_input(c.view()).value();
    EXPECT_EQ(symbolic.detect_words(input).error(), "failed to get model dims");

    auto two_channels = OcrEngine::create(testing::load_fixture("det-badout.onnx"), std::nullopt).value();
    EXPECT_EQ(two_channels.detect_words(input).error(),
              "model output had unexpected type or shape: expected detection output [1, 1, 96, 128] of 32-bit floats "
              "but it has [1, 2, 96, 128]");

    auto none = OcrEngine::create(std::nullopt, std::nullopt).value();
    EXPECT_EQ(none.detect_words(input).error(), "Detection model not loaded");
    EXPECT_EQ(none.recognize_text(input, {}).error(), "Recognition model not loaded");
}

}  // namespace
}  // namespace lumiscan
