// Recognition: widths and batches, line images, CTC decoding, output checks and character boxes.
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lumiscan {
namespace {

using testing::word;

TEST(Recognition, AlphabetHas96CharactersWithEAtBothEnds) {
    ASSERT_EQ(kDefaultAlphabet.size(), 96u);
    EXPECT_EQ(kDefaultAlphabet[0], ' ');
    EXPECT_EQ(kDefaultAlphabet.substr(1, 10), "0123456789");
    EXPECT_EQ(kDefaultAlphabet[43], 'E');
    EXPECT_EQ(kDefaultAlphabet[48], 'E');
    EXPECT_EQ(kDefaultAlphabet.substr(44, 3), "ABC");
    EXPECT_EQ(kDefaultAlphabet[95], 'z');
}

TEST(Recognition, TargetWidths) {
    const std::pair<float, std::uint32_t> cases[] = {
        {3, 50},
        {10, 50},
        {49.9f, 50},
        {50, 50},
        {50.5f, 50},
        {51, 100},
        {100, 100},
        {2399, 2400},
        {2401, 2400},
        {1e9f, 2400},
        {std::numeric_limits<float>::quiet_NaN(), 50},
    };
    for (auto [scaled, width] : cases) EXPECT_EQ(target_width_for(scaled), width) << scaled;
    // Model height 16, a word box 40 x 20: 16 * 2 = 32 -> 50; 400 x 20 -> 320 -> 350.
    EXPECT_EQ(line_target_width({word(0, 0, 40, 20)}, 16), 50u);
    EXPECT_EQ(line_target_width({word(0, 0, 100, 20), word(300.5f, 0.5f, 399.5f, 19.2f)}, 16), 350u);
}

TEST(Recognition, BatchesByWidthKeepLineOrder) {
    std::vector<TextRecLine> lines;
    for (std::size_t i = 0; i < 21; ++i) lines.push_back({i, {}, 100});
    lines.push_back({21, {}, 50});
    lines.push_back({22, {}, 100});
    auto batches = make_batches(lines);
    ASSERT_EQ(batches.size(), 3u);
    std::vector<std::size_t> sizes, first;
    for (const auto& b : batches) sizes.push_back(b.size()), first.push_back(b.front().line_number);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 20, 2}));
    EXPECT_EQ(first, (std::vector<std::size_t>{21, 0, 20}));
    EXPECT_EQ(batches[2][1].line_number, 22u);
}

TEST(Recognition, GreedyCtcDecoding) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> best;  // best class per step
        std::vector<DecodedStep> steps;
    };
    const Case cases[] = {
        {"repeats collapse", {5, 5, 5}, {{5, 0}}},
        {"blank separates repeats", {5, 0, 5}, {{5, 0}, {5, 2}}},
        {"leading blanks", {0, 0, 7, 8}, {{7, 2}, {8, 3}}},
        {"only blanks", {0, 0, 0}, {}},
        {"no steps", {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<float> scores(c.best.size() * 10, 0.0f);
        for (std::size_t t = 0; t < c.best.size(); ++t) scores[t * 10 + c.best[t]] = 1.0f;
        EXPECT_EQ(ctc_greedy_decode(scores.data(), c.best.size(), 10), c.steps) << c.name;
    }
    // A tie goes to the lower class.
    const float tie[] = {0.0f, 2.0f, 2.0f};
    EXPECT_EQ(ctc_greedy_decode(tie, 1, 3), (std::vector<DecodedStep>{{1, 0}}));
}

TEST(Recognition, OutputChecks) {
    const int two[] = {4, 97};
    auto r = decode_recognition_output(cv::Mat(2, two, CV_32F, cv::Scalar(0)), 1, 96);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "model output had unexpected type or shape: expected recognition output to have 3 dims but it has 2");
    EXPECT_EQ(r.error().debug(), "WrongOutput(expected recognition output to have 3 dims but it has 2)");

    const int narrow[] = {4, 1, 96};
    r = decode_recognition_output(cv::Mat(3, narrow, CV_32F, cv::Scalar(0)), 1, 96);
    EXPECT_EQ(r.error().message(),
              "model output had unexpected type or shape: output column count (96) does not match alphabet size (97)");

    const int short_batch[] = {4, 1, 97};
    r = decode_recognition_output(cv::Mat(3, short_batch, CV_32F, cv::Scalar(0)), 2, 96);
    EXPECT_EQ(r.error().message(),
              "model output had unexpected type or shape: expected recognition output for 2 lines but it has 1");

    // [T, batch, classes]: line 1 emits label 3 at step 1.
    const int shape[] = {2, 2, 97};
    cv::Mat out(3, shape, CV_32F, cv::Scalar(0));
    out.at<float>(1, 1, 3) = 1.0f;
    auto ok = decode_recognition_output(out, 2, 96);
    ASSERT_TRUE(ok.ok());
    EXPECT_TRUE(ok.value()[0].empty());
    EXPECT_EQ(ok.value()[1], (std::vector<DecodedStep>{{3, 1}}));
}

TEST(Recognition, ZeroTimeStepsLeaveTheLineAbsent) {
    const int shape[] = {0, 1, 97};
    cv::Mat empty(3, shape, CV_32F);
    auto r = decode_recognition_output(empty, 1, 96);
    if (r.ok()) {
        ASSERT_EQ(r.value().size(), 1u);
        EXPECT_TRUE(r.value()[0].empty());
    }
    const std::vector<PointI> outline{{0, 0}, {100, 0}, {100, 20}, {0, 20}};
    EXPECT_FALSE(line_from_result({{0, outline, 100}, {}, 100, 0}, kDefaultAlphabet).has_value());
    EXPECT_FALSE(line_from_result({{0, outline, 100}, {{5, 0}}, 100, 0}, kDefaultAlphabet).has_value());
}

TEST(Recognition, CharactersAndTheirBoxes) {
    const std::vector<PointI> rect{{0, 0}, {100, 0}, {100, 20}, {0, 20}};
    // W 100, T 25: step factor 4, scale 1. Labels 44 and 49 are both "E"; 97 lies outside the alphabet.
    auto line = line_from_result({{0, rect, 100}, {{44, 0}, {49, 10}, {97, 20}, {45, 30}}, 100, 25}, kDefaultAlphabet);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text(), "EE?");  // the step at 4 * 30 = 120 starts beyond the right edge
    ASSERT_EQ(line->chars.size(), 3u);
    EXPECT_EQ(line->chars[0].box, (IntRect{0, 0, 40, 20}));
    EXPECT_EQ(line->chars[1].box, (IntRect{40, 0, 80, 20}));
    EXPECT_EQ(line->chars[2].box, (IntRect{80, 0, 100, 20}));

    // A step that starts exactly at the outline's right edge yields no character; one pixel before
    // it does. W 100, T 100: step factor 1, scale 1, so x_start is the time step itself.
    struct Edge {
        std::uint32_t time;
        std::optional<std::string> text;
    };
    const Edge edges[] = {{99, "A"}, {100, std::nullopt}, {101, std::nullopt}};
    for (const auto& e : edges) {
        auto l = line_from_result({{0, rect, 100}, {{45, e.time}}, 100, 100}, kDefaultAlphabet);
        EXPECT_EQ(l ? std::optional(l->text()) : std::nullopt, e.text) << e.time;
    }

    // A slanted top edge: y is read off the edge at the character's ends and truncated.
    const std::vector<PointI> slanted{{10, 0}, {110, 10}, {110, 30}, {10, 30}};
    auto s = line_from_result({{0, slanted, 200}, {{45, 0}, {46, 25}}, 200, 50}, kDefaultAlphabet);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->text(), "AB");
    // scale 0.5, step factor 4: x 10..60 and 60..110; top y at x = 60 is 5.
    EXPECT_EQ(s->chars[0].box, (IntRect{10, 0, 60, 30}));
    EXPECT_EQ(s->chars[1].box, (IntRect{60, 5, 110, 30}));
}

TEST(Recognition, LinePolygonIsClockwiseFourPointsAWord) {
    auto poly = line_polygon({word(0, 0, 10, 5), word(20.7f, 1.5f, 30, 6)});
    EXPECT_EQ(poly, (std::vector<PointI>{{0, 0}, {10, 0}, {20, 1}, {30, 1}, {30, 6}, {20, 6}, {10, 5}, {0, 5}}));
}

TEST(Recognition, LineImagesReadInsideTheOutlineOnly) {
    cv::Mat grey(4, 6, CV_32F);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) grey.at<float>(y, x) = float(y * 10 + x) / 100.0f;
    const IntRect image{0, 0, 6, 4};
    // An outline equal to the target size copies the pixels as they are.
    cv::Mat same = prepare_text_line(grey, image, {{1, 1}, {5, 1}, {5, 3}, {1, 3}}, 2, 4);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(same.at<float>(y, x), grey.at<float>(y + 1, x + 1));
    // Beyond the image edge the line image keeps -0.5.
    cv::Mat past = prepare_text_line(grey, image, {{4, 2}, {8, 2}, {8, 4}, {4, 4}}, 2, 4);
    EXPECT_EQ(past.at<float>(0, 0), grey.at<float>(2, 4));
    EXPECT_EQ(past.at<float>(0, 1), grey.at<float>(2, 5));
    EXPECT_EQ(past.at<float>(0, 2), -0.5f);
    EXPECT_EQ(past.at<float>(1, 3), -0.5f);
    // A triangle: a pixel counts as inside when its point lies inside the outline or on an edge (the
    // rule the recogniser's training crops were cut with); pixels past the slanted edge stay -0.5.
    cv::Mat tri = prepare_text_line(grey, image, {{0, 0}, {4, 0}, {0, 4}}, 4, 4);
    EXPECT_EQ(tri.at<float>(0, 0), grey.at<float>(0, 0));
    EXPECT_EQ(tri.at<float>(0, 3), grey.at<float>(0, 3));
    EXPECT_EQ(tri.at<float>(1, 3), grey.at<float>(1, 3));  // (3, 1) lies on the slanted edge
    EXPECT_EQ(tri.at<float>(3, 1), grey.at<float>(3, 1));  // (1, 3) too
    EXPECT_EQ(tri.at<float>(2, 3), -0.5f);
    EXPECT_EQ(tri.at<float>(3, 2), -0.5f);
    EXPECT_EQ(tri.at<float>(3, 3), -0.5f);
    // A line image of another size than the model's is scaled bilinearly with half-pixel centres.
    const cv::Mat wide = testing::noise(40, 12, 3);
    const cv::Mat scaled = prepare_text_line(wide, {0, 0, 40, 12}, {{0, 0}, {40, 0}, {40, 12}, {0, 12}}, 16, 50);
    EXPECT_LE(cv::norm(scaled, testing::half_pixel_bilinear(wide, 50, 16), cv::NORM_INF), 1e-5);
    const cv::Mat tall = testing::noise(10, 30, 4);
    EXPECT_LE(cv::norm(prepare_text_line(tall, {0, 0, 10, 30}, {{0, 0}, {10, 0}, {10, 30}, {0, 30}}, 16, 50),
                       testing::half_pixel_bilinear(tall, 50, 16), cv::NORM_INF),
              1e-5);
    // An outline without area gives a blank line image of the requested size.
    cv::Mat flat = prepare_text_line(grey, image, {{1, 1}, {5, 1}}, 3, 7);
    EXPECT_EQ(flat.rows, 3);
    EXPECT_EQ(flat.cols, 7);
    EXPECT_EQ(cv::countNonZero(flat != -0.5f), 0);
}

}  // namespace
}  // namespace lumiscan
