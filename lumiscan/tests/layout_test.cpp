// Layout analysis: chaining words into lines, separators from empty areas, reading order.
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace lumiscan {
namespace {

using testing::word;

std::vector<std::vector<float>> lefts(const std::vector<Line>& lines) {
    std::vector<std::vector<float>> out;
    for (const auto& l : lines) {
        out.emplace_back();
        for (const auto& w : l) out.back().push_back(w.box().left);
    }
    return out;
}

TEST(Layout, NoWordsAndSingleWord) {
    EXPECT_TRUE(find_text_lines({}).empty());
    EXPECT_TRUE(group_into_lines({}, {}).empty());
    const auto one = word(10, 10, 50, 30);
    EXPECT_TRUE(find_block_separators({one}).empty());
    auto lines = find_text_lines({one});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (Line{one}));
}

TEST(Layout, ChainingThresholds) {
    struct Case {
        const char* name;
        RotatedRect a, b;
        std::size_t lines;
    };
    const Case cases[] = {
        {"vertical overlap exactly 5", word(0, 0, 40, 20), word(50, 15, 90, 35), 1},
        {"vertical overlap 4.9", word(0, 0, 40, 20), word(50, 15.1f, 90, 35.1f), 2},
        {"step back exactly 5", word(0, 0, 40, 20), word(35, 0, 90, 20), 1},
        {"step back 5.1", word(0, 0, 40, 20), word(34.9f, 0, 90, 20), 2},
        {"far apart on one level", word(0, 0, 40, 20), word(900, 0, 940, 20), 1},
    };
    for (const auto& c : cases) EXPECT_EQ(group_into_lines({c.b, c.a}, {}).size(), c.lines) << c.name;
}

TEST(Layout, VerticalSeparatorSplitsALine) {
    const auto a = word(0, 0, 40, 20), b = word(44, 0, 80, 20);
    EXPECT_EQ(group_into_lines({a, b}, {}).size(), 1u);
    const Separator between{{42, -100}, {42, 100}};
    auto split = group_into_lines({a, b}, {between});
    EXPECT_EQ(lefts(split), (std::vector<std::vector<float>>{{0}, {44}}));
    // A separator that ends above the words does not split them.
    EXPECT_EQ(group_into_lines({a, b}, {Separator{{42, -100}, {42, -1}}}).size(), 1u);
}

TEST(Layout, SearchLimits) {
    // No line of two words: width limit 30; height from the word at index n / 2 (detection order).
    EXPECT_EQ(search_limits({word(0, 0, 40, 20), word(0, 100, 40, 110), word(0, 200, 40, 300)}),
              (SearchLimits{30, 30}));
    EXPECT_EQ(search_limits({word(0, 0, 40, 20), word(0, 200, 40, 300), word(0, 100, 40, 110)}),
              (SearchLimits{30, 300}));
    // Spacings 4, 10, 20 (sorted): the middle one, times 3.
    EXPECT_EQ(search_limits({word(0, 0, 10, 20), word(14, 0, 24, 20), word(34, 0, 44, 20), word(64, 0, 74, 20)}),
              (SearchLimits{30, 60}));
    // Two spacings 2 and 6: the upper middle (index 1).
    EXPECT_EQ(search_limits({word(0, 0, 10, 20), word(12, 0, 22, 20), word(28, 0, 38, 20)}), (SearchLimits{18, 60}));
}

TEST(Layout, ParagraphsFollowTheLastJoinedLine) {
    // Sorted by height: A, B, C, D. A-C-D overlap in a chain (A and D do not overlap each other);
    // B overlaps none of them and starts a paragraph of its own.
    const auto a = word(0, 0, 100, 20), b = word(300, 40, 400, 60), c = word(80, 80, 180, 100),
               d = word(160, 120, 260, 140);
    auto lines = order_lines({{d}, {c}, {b}, {a}}, {});
    EXPECT_EQ(lefts(lines), (std::vector<std::vector<float>>{{0}, {80}, {160}, {300}}));
    // A horizontal separator between A and C breaks the chain: C and D form their own paragraph.
    const Separator cut{{0, 50}, {120, 50}};
    EXPECT_EQ(lefts(order_lines({{d}, {c}, {b}, {a}}, {cut})),
              (std::vector<std::vector<float>>{{0}, {300}, {80}, {160}}));
    // Equal keys keep the order in which the lines came.
    EXPECT_EQ(lefts(order_lines({{word(500, 0, 600, 20)}, {word(0, 0, 100, 20)}}, {})),
              (std::vector<std::vector<float>>{{500}, {0}}));
}

TEST(Layout, ColumnsAreReadOneAfterTheOther) {
    // Two columns of four lines each, a wide gap between them.
    std::vector<RotatedRect> words;
    for (float y : {0.f, 30.f, 60.f, 90.f})
        for (float x : {0.f, 50.f, 400.f, 450.f}) words.push_back(word(x, y, x + 40, y + 20));
    auto lines = find_text_lines(words);
    const std::vector<float> left{0, 50}, right{400, 450};
    EXPECT_EQ(lefts(lines), (std::vector<std::vector<float>>{left, left, left, left, right, right, right, right}));
}

TEST(Layout, OverlapRatioAndPriority) {
    struct Case {
        IntRect a, b;
        float ratio;
    };
    const Case cases[] = {
        {{0, 0, 10, 10}, {0, 0, 10, 10}, 1.0f},
        {{0, 0, 10, 10}, {5, 0, 15, 10}, 50.0f / 150.0f},
        {{0, 0, 10, 10}, {10, 0, 20, 10}, 0.0f},
        // Apart in both directions: the two negative extents multiply to a positive numerator.
        {{0, 0, 10, 10}, {20, 20, 30, 30}, 100.0f / 900.0f},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(overlap_ratio(c.a, c.b), c.ratio);
    EXPECT_FLOAT_EQ(region_priority(100, 100), std::sqrt(0.5f * 10000));
    EXPECT_FLOAT_EQ(region_priority(80, 10), std::sqrt(1.5f * 800));    // log2 ratio exactly 3
    EXPECT_FLOAT_EQ(region_priority(10, 320), std::sqrt(5.0f * 3200));  // exactly 5: the ratio itself
    // A region 8 times longer than high outranks a square one of the same area.
    EXPECT_GT(region_priority(160, 20), region_priority(56, 57));
}

TEST(Layout, EmptyRectangleSearch) {
    MaxEmptyRects search(10, 10);
    search.push({0, 0, 100, 100}, {{40, 40, 60, 60}});
    std::vector<IntRect> found;
    while (auto r = search.next()) found.push_back(*r);
    // Four maximal empty rectangles around the obstacle, all of the same priority, in queue order.
    EXPECT_EQ(found, (std::vector<IntRect>{{0, 0, 100, 40}, {0, 0, 40, 100}, {0, 60, 100, 100}, {60, 0, 100, 100}}));

    FilterRectIter filter([] {
        MaxEmptyRects s(10, 10);
        s.push({0, 0, 100, 100}, {{40, 40, 60, 60}});
        return s;
    }());
    std::vector<IntRect> kept;
    while (auto r = filter.next()) kept.push_back(*r);
    EXPECT_EQ(kept, found);  // their overlap ratios (0.16 or negative) stay below 0.5

    MaxEmptyRects too_small(50, 50);
    too_small.push({0, 0, 100, 100}, {{40, 40, 60, 60}});
    EXPECT_FALSE(too_small.next().has_value());
}

TEST(Layout, CraftedScreensEndWithinTheWorkBudget) {
    // Thousands of tiny touching words: no size limit keeps the search small, the budget ends it.
    std::vector<IntRect> obstacles;
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 60; ++x) obstacles.push_back({x * 3, y * 3, x * 3 + 2, y * 3 + 2});
    MaxEmptyRects search(0, 0, 200'000);
    search.push({0, 0, 180, 180}, obstacles);
    std::size_t yielded = 0;
    while (search.next()) ++yielded;
    EXPECT_TRUE(search.budget_spent());

    std::mt19937 rng(7);
    std::uniform_real_distribution<float> pos(0, 1500);
    std::vector<RotatedRect> words;
    for (int i = 0; i < 3000; ++i) {
        const float x = pos(rng), y = pos(rng);
        words.push_back(word(x, y, x + 8, y + 4));
    }
    EXPECT_FALSE(find_text_lines(words).empty());
}

}  // namespace
}  // namespace lumiscan
