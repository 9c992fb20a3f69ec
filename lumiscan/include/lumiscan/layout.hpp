// Layout analysis: empty areas between the words become separators, words chain into lines
// without crossing a vertical separator, and lines come out in reading order, paragraph by
// paragraph, without crossing a horizontal separator.
#pragma once

#include "lumiscan/geometry.hpp"

#include <cstdint>
#include <memory>
#include <optional>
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

// One candidate region of the search. Its obstacles are not stored: they are the obstacles handed
// to push() that intersect its region, in their order (the root's are all of them). A child region
// lies inside its parent, so an obstacle that meets the child meets every ancestor: filtering the
// parent's list or the pushed list gives the same obstacles in the same order.
struct Partition {
    IntRect region;
    float priority = 0;
    std::uint32_t set = 0;  // which push() the obstacles came from
    bool root = false;      // a pushed region: its obstacles are the pushed list as it is
};

// Maximal empty rectangles, largest priority first. A partition's obstacles are looked up in a
// grid over the pushed obstacles when it is split, so queued partitions cost a few bytes each, and
// a region in which no rectangle of the smallest size fits is never queued (nothing below it could
// be yielded). Two guards end the search early on inputs far beyond any screen, which could
// otherwise run for minutes: a work budget (obstacles looked at, plus a fixed cost per split) and
// a cap on queued partitions. Dense screens of 7-8 px text need about a fifth of the budget and an
// eighth of the cap.
class MaxEmptyRects {
public:
    MaxEmptyRects(std::uint32_t min_rect_width, std::uint32_t min_rect_height,
                  std::uint64_t work_budget = kDefaultWorkBudget, std::size_t max_queued = kMaxQueued);
    MaxEmptyRects(MaxEmptyRects&&) noexcept;
    MaxEmptyRects& operator=(MaxEmptyRects&&) noexcept;
    ~MaxEmptyRects();
    static constexpr std::uint64_t kDefaultWorkBudget = 250'000'000;
    static constexpr std::uint64_t kSplitCost = 64;
    // Larger budgets are lowered to this: a split queues at most four partitions, and their
    // queue order has to fit in 32 bits.
    static constexpr std::uint64_t kMaxWorkBudget = (std::uint64_t{1} << 29) * kSplitCost;
    static constexpr std::size_t kMaxQueued = std::size_t{1} << 21;

    void push(IntRect region, std::vector<IntRect> obstacles);
    std::optional<IntRect> next();
    bool budget_spent() const { return spent_; }
    std::uint64_t work_done() const { return work_; }

private:
    struct ObstacleSet;
    void queue(const IntRect& region, std::uint32_t set, bool root);

    // The queue: a heap of (priority rank, push order) keys over the partitions' slots.
    struct Slot {
        std::uint64_t key;
        std::uint32_t part;
    };
    static constexpr std::size_t kHeapArity = 8;
    Slot pop_top();
    std::vector<Slot> heap_;
    std::vector<Partition> parts_;
    std::vector<std::uint32_t> free_parts_;
    std::vector<std::unique_ptr<ObstacleSet>> sets_;
    std::vector<std::uint32_t> found_;
    std::uint32_t min_w_, min_h_;
    std::uint64_t budget_, work_ = 0, seq_ = 0;
    std::size_t max_queued_;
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
