// Layout analysis: empty areas between the words become separators, words chain into lines
// without crossing a vertical separator, and lines come out in reading order, paragraph by
// paragraph, without crossing a horizontal separator.
#pragma once

#include "lumiscan/geometry.hpp"

#include <cstdint>
#include <optional>
#include <queue>
#include <vector>

namespace lumiscan {

using Line = std::vector<RotatedRect>;

struct Separator {
    PointF a, b;
    bool operator==(const Separator&) const = default;
};

// (overlap width x overlap height) / (enclosing width x enclosing height); the overlap is not
// clamped at zero.
float overlap_ratio(const IntRect& a, const IntRect& b);

// sqrt(weight * area) with weight 0.5, 1.5 or |log2(h / w)| by elongation.
float region_priority(std::int32_t width, std::int32_t height);

struct Partition {
    IntRect region;
    std::vector<IntRect> obstacles;
    float priority = 0;
};

// Maximal empty rectangles, largest priority first. The search carries a work budget (obstacle
// tests, plus a fixed cost per split): once spent it ends early, so a screen crafted to explode the
// search cannot stall it.
class MaxEmptyRects {
public:
    MaxEmptyRects(std::uint32_t min_rect_width, std::uint32_t min_rect_height,
                  std::uint64_t work_budget = kDefaultWorkBudget);
    static constexpr std::uint64_t kDefaultWorkBudget = 32'000'000;
    static constexpr std::uint64_t kSplitCost = 64;

    void push(IntRect region, std::vector<IntRect> obstacles);
    std::optional<IntRect> next();
    bool budget_spent() const { return spent_; }

private:
    struct Entry {
        Partition p;
        std::uint64_t seq;
    };
    struct Order {
        bool operator()(const Entry& a, const Entry& b) const;
    };
    std::priority_queue<Entry, std::vector<Entry>, Order> queue_;
    std::uint32_t min_w_, min_h_;
    std::uint64_t budget_, seq_ = 0;
    bool spent_ = false;
};

// Drops rectangles whose overlap ratio with one already yielded is at least 0.5.
class FilterRectIter {
public:
    explicit FilterRectIter(MaxEmptyRects rects) : rects_(std::move(rects)) {}
    std::optional<IntRect> next();
    static constexpr float max_overlap = 0.5f;

private:
    MaxEmptyRects rects_;
    std::vector<IntRect> yielded_;
};

// Chains words left to right into lines without crossing a separator.
std::vector<Line> group_into_lines(const std::vector<RotatedRect>& words, const std::vector<Separator>& separators);

// Size limits of the empty-rectangle search: 3 x the median spacing of neighbouring words of the
// first-pass lines (30 without any), and 3 x the height of the word at index n / 2.
struct SearchLimits {
    std::uint32_t min_rect_width = 0, min_rect_height = 0;
    bool operator==(const SearchLimits&) const = default;
};
SearchLimits search_limits(const std::vector<RotatedRect>& words);  // words must not be empty

// The separators' source: the empty rectangles between the words (at most 80).
std::vector<IntRect> find_block_separators(const std::vector<RotatedRect>& words);

// Steps after the second chaining pass: lines sorted by their vertical centre, then gathered into
// paragraphs; a line joins when it overlaps the paragraph's last line horizontally and the
// segment between their centres crosses no horizontal separator.
std::vector<Line> order_lines(std::vector<Line> lines, const std::vector<Separator>& horizontal);

// Lines in reading order.
std::vector<Line> find_text_lines(const std::vector<RotatedRect>& words);

}  // namespace lumiscan
