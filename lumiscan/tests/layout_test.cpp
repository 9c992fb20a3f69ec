// Layout analysis: chaining words into lines, separators from empty areas, reading order.
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <queue>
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

// The empty-rectangle search exactly as the layout rules state it, kept plain on purpose: every
// partition carries its own obstacle list, nothing is pruned and nothing bounds the work. With
// `filter`, rectangles overlapping an earlier one by a ratio of 0.5 or more are dropped. Stops after
// `keep` rectangles.
std::vector<IntRect> plain_search(IntRect root, std::vector<IntRect> obstacles, std::uint32_t min_w,
                                  std::uint32_t min_h, bool filter, std::size_t keep = SIZE_MAX) {
    struct P {
        IntRect region;
        std::vector<IntRect> obstacles;
        float priority;
        std::uint64_t seq;
    };
    auto lower = [](const P& a, const P& b) {
        if (total_less(a.priority, b.priority)) return true;
        if (total_less(b.priority, a.priority)) return false;
        return a.seq > b.seq;  // equal priorities: first queued, first out
    };
    std::priority_queue<P, std::vector<P>, decltype(lower)> queue(lower);
    std::uint64_t seq = 0;
    queue.push({root, std::move(obstacles), region_priority(root.width(), root.height()), seq++});
    std::vector<IntRect> out;
    while (!queue.empty() && out.size() < keep) {
        P p = queue.top();
        queue.pop();
        if (p.obstacles.empty()) {
            bool dropped = false;
            for (const auto& y : out) dropped = dropped || (filter && overlap_ratio(p.region, y) >= 0.5f);
            if (!dropped) out.push_back(p.region);
            continue;
        }
        const IntRect pivot = p.obstacles[p.obstacles.size() / 2], r = p.region;
        for (const IntRect c :
             {IntRect{r.left, r.top, r.right, pivot.top}, IntRect{r.left, r.top, pivot.left, r.bottom},
              IntRect{r.left, pivot.bottom, r.right, r.bottom}, IntRect{pivot.right, r.top, r.right, r.bottom}}) {
            if (std::max(c.width(), 0) < std::int64_t{min_w} || std::max(c.height(), 0) < std::int64_t{min_h} ||
                !(c.left < c.right) || !(c.top < c.bottom))
                continue;
            std::vector<IntRect> inside;
            for (const auto& o : p.obstacles)
                if (o.intersects(c)) inside.push_back(o);
            queue.push({c, std::move(inside), region_priority(c.width(), c.height()), seq++});
        }
    }
    return out;
}

// find_block_separators by the rules, through the plain search.
std::vector<IntRect> plain_separators(const std::vector<RotatedRect>& words, std::size_t keep = 80) {
    BoxF hull = words[0].box();
    std::vector<IntRect> obstacles;
    for (const auto& w : words) {
        const auto b = w.box();
        hull = {std::min(hull.left, b.left), std::min(hull.top, b.top), std::max(hull.right, b.right),
                std::max(hull.bottom, b.bottom)};
        obstacles.push_back(to_int_rect(b));
    }
    std::stable_sort(obstacles.begin(), obstacles.end(), [](const IntRect& a, const IntRect& b) {
        const int ax = (a.left + a.right) / 2, bx = (b.left + b.right) / 2;
        return ax != bx ? ax < bx : (a.top + a.bottom) / 2 < (b.top + b.bottom) / 2;
    });
    const auto limits = search_limits(words);
    return plain_search(to_int_rect(hull), obstacles, limits.min_rect_width, limits.min_rect_height, true, keep);
}

std::vector<IntRect> drain(MaxEmptyRects search) {
    std::vector<IntRect> out;
    while (auto r = search.next()) out.push_back(*r);
    return out;
}

// Eight columns of short lines of 7-8 px text on a 1920 x 1080 screen: word boxes 12 px high (text
// and the detector's growth), lines 11 px apart, 8 px between the words of a line.
std::vector<RotatedRect> small_text_screen() {
    std::vector<RotatedRect> words;
    int row = 0;
    for (int y = 16; y + 12 <= 1080; y += 11, ++row)
        for (int c = 0; c < 8; ++c) {
            int x = 8 + c * 240;
            for (int i = 0; i < 3 + (row * 7 + c * 3) % 5; ++i) {
                const int w = 14 + (row * 13 + c * 29 + i * 17) % 37;
                words.push_back(word(float(x), float(y), float(x + w), float(y + 12)));
                x += w + 8;
            }
        }
    return words;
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

TEST(Layout, HeightLimitComesFromTheWordAtHalfTheCount) {
    // Words stacked far apart (no line of two), heights in detection order: the word at index n / 2
    // sets the height limit, the upper middle for an even count.
    struct Case {
        std::vector<float> heights;
        std::uint32_t min_rect_height;
    };
    const Case cases[] = {
        {{10}, 30}, {{10, 20}, 60}, {{10, 20, 30}, 60}, {{10, 20, 30, 40}, 90}, {{40, 30, 20, 10, 5, 7}, 30},
    };
    for (const auto& c : cases) {
        std::vector<RotatedRect> words;
        for (std::size_t i = 0; i < c.heights.size(); ++i)
            words.push_back(word(0, 100.f * float(i), 40, 100.f * float(i) + c.heights[i]));
        EXPECT_EQ(search_limits(words), (SearchLimits{30, c.min_rect_height})) << c.heights.size() << " words";
    }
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

TEST(Layout, SearchFollowsThePlainRuleOnRandomInputs) {
    // Obstacles looked up in a grid and regions that cannot hold the smallest rectangle left out:
    // the search still yields exactly what the plain rule yields, in the same order.
    std::mt19937 rng(11);
    auto pick = [&](int lo, int hi) { return lo + int(rng() % unsigned(hi - lo + 1)); };
    for (int round = 0; round < 400; ++round) {
        const IntRect root{pick(-20, 20), pick(-20, 20), pick(60, 260), pick(60, 200)};
        std::vector<IntRect> obstacles;
        for (int i = pick(0, 30); i > 0; --i) {
            const int x = pick(root.left - 10, root.right), y = pick(root.top - 10, root.bottom);
            obstacles.push_back({x, y, x + pick(0, 40), y + pick(0, 25)});
        }
        const auto min_w = std::uint32_t(pick(0, 40)), min_h = std::uint32_t(pick(0, 40));
        MaxEmptyRects search(min_w, min_h);
        search.push(root, obstacles);
        ASSERT_EQ(drain(std::move(search)), plain_search(root, obstacles, min_w, min_h, false))
            << "round " << round << " limits " << min_w << " x " << min_h;
    }
}

TEST(Layout, DenseSmallTextGetsEverySeparatorTheRulesGive) {
    const auto words = small_text_screen();
    const auto expected = plain_separators(words);
    ASSERT_EQ(expected.size(), 80u);
    EXPECT_EQ(find_block_separators(words), expected);
}

TEST(Layout, SeparatorsStopAtEighty) {
    // Groups of three close words, 16 by 12 groups far apart: many more empty rectangles than 80.
    std::vector<RotatedRect> words;
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 16; ++x)
            for (float dx : {0.f, 24.f, 48.f})
                words.push_back(word(x * 100.f + dx, y * 60.f, x * 100.f + dx + 20, y * 60.f + 12));
    ASSERT_GT(plain_separators(words, SIZE_MAX).size(), 80u);
    const auto kept = find_block_separators(words);
    EXPECT_EQ(kept.size(), 80u);
    EXPECT_EQ(kept, plain_separators(words));
}

TEST(Layout, FilterDropsAnOverlapOfHalfOrMore) {
    // One obstacle in a 200 x 100 region: the region above it comes first, then the one to its left,
    // whose overlap ratio with the first is left x 80 / (200 x 100); the strip below is too low.
    struct Case {
        std::int32_t pivot_left;
        std::vector<IntRect> kept;
    };
    const Case cases[] = {
        {125, {{0, 0, 200, 80}, {130, 0, 200, 100}}},                    // ratio exactly 0.5
        {124, {{0, 0, 200, 80}, {0, 0, 124, 100}, {130, 0, 200, 100}}},  // 0.496
    };
    for (const auto& c : cases) {
        MaxEmptyRects search(1, 20);
        search.push({0, 0, 200, 100}, {{c.pivot_left, 80, 130, 90}});
        FilterRectIter filter(std::move(search));
        std::vector<IntRect> kept;
        while (auto r = filter.next()) kept.push_back(*r);
        EXPECT_EQ(kept, c.kept) << c.pivot_left;
    }
}

TEST(Layout, PivotIsTheObstacleAtHalfTheCount) {
    // A (left), B and C (right) on one level. With two obstacles the pivot is B, with three it is the
    // middle one; the regions come out by priority, equal priorities first queued, first out.
    const IntRect a{10, 40, 20, 60}, b{70, 40, 80, 60}, mid{45, 40, 55, 60}, c{80, 40, 90, 60};
    struct Case {
        std::vector<IntRect> obstacles;
        std::vector<IntRect> found;
    };
    const Case cases[] = {
        {{a, b},
         {{20, 0, 70, 100},
          {0, 0, 100, 40},
          {0, 60, 100, 100},
          {0, 0, 10, 100},
          {0, 0, 70, 40},
          {0, 60, 70, 100},
          {80, 0, 100, 100}}},
        {{a, mid, c},
         {{0, 0, 100, 40},
          {0, 60, 100, 100},
          {0, 0, 10, 100},
          {90, 0, 100, 100},
          {20, 0, 45, 100},
          {55, 0, 80, 100},
          {0, 0, 45, 40},
          {0, 60, 45, 100},
          {55, 0, 100, 40},
          {55, 60, 100, 100}}},
    };
    for (const auto& k : cases) {
        MaxEmptyRects search(1, 1);
        search.push({0, 0, 100, 100}, k.obstacles);
        EXPECT_EQ(drain(std::move(search)), k.found) << k.obstacles.size() << " obstacles";
    }
    // Eight in a row: the regions beside the first pivot hold four and three obstacles, so the rule
    // picks again among even and odd counts below the root.
    std::vector<IntRect> row;
    for (int i = 0; i < 8; ++i) row.push_back({10 + 40 * i, 40, 30 + 40 * i, 60});
    MaxEmptyRects search(1, 1);
    search.push({0, 0, 340, 100}, row);
    EXPECT_EQ(drain(std::move(search)), plain_search({0, 0, 340, 100}, row, 1, 1, false));
}

TEST(Layout, CraftedScreensEndWithinTheWorkBudget) {
    // Thousands of tiny words one pixel apart: no size limit keeps the search small; the work budget
    // or the cap on queued regions ends it, whichever comes first.
    std::vector<IntRect> obstacles;
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 60; ++x) obstacles.push_back({x * 3, y * 3, x * 3 + 2, y * 3 + 2});
    struct Case {
        std::uint64_t budget;
        std::size_t max_queued;
        std::uint64_t most_work;
    };
    const Case cases[] = {
        {200'000, MaxEmptyRects::kMaxQueued, 200'000 + obstacles.size() + MaxEmptyRects::kSplitCost},
        {MaxEmptyRects::kMaxWorkBudget, 1000, 5'000'000},
    };
    for (const auto& c : cases) {
        MaxEmptyRects search(0, 0, c.budget, c.max_queued);
        search.push({0, 0, 180, 180}, obstacles);
        while (search.next()) {
        }
        EXPECT_TRUE(search.budget_spent()) << c.max_queued;
        EXPECT_LE(search.work_done(), c.most_work) << c.max_queued;
    }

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
