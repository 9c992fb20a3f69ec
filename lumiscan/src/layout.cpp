/*
 * Finds large empty rectangles among word boxes and uses them to group words into text lines and
 * to order those lines. MaxEmptyRects runs a best-first search: each pushed region goes into an
 * 8-ary max-heap keyed by region_priority, and each popped partition is split into four
 * overlapping bands around one obstacle inside it, until a partition holds no obstacle and is
 * returned. ObstacleSet indexes a region's obstacles in a uniform grid for intersection queries
 * and keeps a summed-area table that prunes bands too small to hold a result. FilterRectIter drops
 * results that overlap earlier ones. find_text_lines chains these pieces together: the empty
 * rectangles become separators, group_into_lines joins words left to right without crossing them,
 * and order_lines then orders the resulting lines.
 */
#include "lumiscan/layout.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace lumiscan {

// Intersection area divided by the area of the box enclosing both, not by the union. For
// a=(0,0,10,10) and b=(5,0,15,10): iw=5, ih=10, ow=15, oh=10, giving 50/150≈0.33. The int64 casts
// keep the differences and products from overflowing int32.
float overlap_ratio(const IntRect& a, const IntRect& b) {
    const std::int64_t iw = std::int64_t{std::min(a.right, b.right)} - std::max(a.left, b.left);
    const std::int64_t ih = std::int64_t{std::min(a.bottom, b.bottom)} - std::max(a.top, b.top);
    const std::int64_t ow = std::int64_t{std::max(a.right, b.right)} - std::min(a.left, b.left);
    const std::int64_t oh = std::int64_t{std::max(a.bottom, b.bottom)} - std::min(a.top, b.top);
    return static_cast<float>(iw * ih) / static_cast<float>(ow * oh);
}

// Scales the square root of the area by a weight that grows with elongation. For 100x100, a=0 and
// the weight is 0.5, so sqrt(5000)≈70.7. For 10x400, a=log2(40)≈5.32, which is used as the weight
// itself, so sqrt(5.32*4000)≈146. Thin strips therefore rank above square regions of similar area.
float region_priority(std::int32_t width, std::int32_t height) {
    const float ratio = static_cast<float>(height) / static_cast<float>(width);
    const float a = std::fabs(std::log2(ratio));
    // Aspect ratios within 8:1 weigh 0.5 and those within 32:1 weigh 1.5. Beyond that the weight
    // is the log of the ratio itself.
    const float weight = a < 3.0f ? 0.5f : a < 5.0f ? 1.5f : a;
    const auto area = std::int64_t{width} * height;
    return std::sqrt(weight * static_cast<float>(area));
}

// The pushed obstacles with a grid over them: a query visits the cells a region covers (and the few
// obstacles too large for the grid) instead of every obstacle.
struct MaxEmptyRects::ObstacleSet {
    // Obstacles in the order given to push. Grid cells and `wide` refer to them by index.
    std::vector<IntRect> rects;
    // Grid origin and cell size in pixels. The origin is the top-left of the region and all
    // obstacles taken together.
    std::int64_t left = 0, top = 0, cell_w = 1, cell_h = 1;
    std::int64_t cols = 1, rows = 1;
    std::vector<std::uint32_t> cell_start;  // cols * rows + 1 offsets into cell_items
    std::vector<std::uint32_t> cell_items;  // obstacle indices, ascending within a cell
    std::vector<std::uint32_t> wide;        // obstacles that cover too many cells to file
    std::vector<std::uint64_t> seen;        // the query that last looked at each obstacle
    // Stamp of the current intersecting() call. It starts at 0 and is incremented before use, so
    // the zeros in `seen` never match.
    std::uint64_t query = 0;

    static constexpr std::int64_t kMaxSide = 256;   // cells per side at most
    static constexpr std::int64_t kWideCells = 64;  // larger obstacles go to `wide`

    // Where a rectangle of the search's smallest size fits without meeting an obstacle: a summed-area
    // table over its top-left corners (empty when the bounds are too large to tabulate).
    std::int64_t fit_w = 1, fit_h = 1, grid_w = 0, grid_h = 0;
    std::vector<std::int32_t> fits;
    // The table is built only when (w+1)*(h+1) is at most 2^24 entries. For a 5000x4000 span
    // (about 20 million), it is skipped and may_hold prunes nothing.
    static constexpr std::int64_t kMaxTabulatedPixels = std::int64_t{1} << 24;

    // Builds the grid as a counting sort. It counts each cell's obstacles into cell_start[c + 1],
    // turns the counts into prefix offsets, then writes the indices into cell_items.
    ObstacleSet(const IntRect& region, std::vector<IntRect> obstacles, std::uint32_t min_w, std::uint32_t min_h)
        : rects(std::move(obstacles)) {
        std::int64_t l = region.left, t = region.top, r = region.right, b = region.bottom;
        for (const auto& o : rects) {
            l = std::min<std::int64_t>(l, o.left), t = std::min<std::int64_t>(t, o.top);
            r = std::max<std::int64_t>(r, o.right), b = std::max<std::int64_t>(b, o.bottom);
        }
        left = l, top = t;
        // Both sides are at least 1, so an empty region with no obstacles still gets a 1x1 grid.
        const std::int64_t w = std::max<std::int64_t>(r - l, 1), h = std::max<std::int64_t>(b - t, 1);
        // About one cell per obstacle, square cells, at most kMaxSide a side.
        const double n = static_cast<double>(std::max<std::size_t>(rects.size(), 1));
        // Example: w=1000, h=500 with 50 obstacles gives side=ceil(sqrt(10000))=100. Because
        // (1000+255)/256=4 is smaller, cells are 100x100, which yields 10 columns and 5 rows.
        const auto side = static_cast<std::int64_t>(std::ceil(std::sqrt(static_cast<double>(w) * h / n)));
        cell_w = std::max<std::int64_t>({side, (w + kMaxSide - 1) / kMaxSide, 1});
        cell_h = std::max<std::int64_t>({side, (h + kMaxSide - 1) / kMaxSide, 1});
        cols = (w + cell_w - 1) / cell_w, rows = (h + cell_h - 1) / cell_h;
        cell_start.assign(static_cast<std::size_t>(cols * rows + 1), 0);
        seen.assign(rects.size(), 0);
        auto each_cell = [&](const IntRect& o, auto&& f) {
            // A rectangle with no area is filed in no cell. It still counts as not wide, so
            // queries never see it.
            if (o.right <= o.left || o.bottom <= o.top) return;  // meets no region
            const auto [c0, c1] = span(o.left, o.right, left, cell_w, cols);
            const auto [r0, r1] = span(o.top, o.bottom, top, cell_h, rows);
            for (auto y = r0; y <= r1; ++y)
                for (auto x = c0; x <= c1; ++x) f(static_cast<std::size_t>(y * cols + x));
        };
        auto is_wide = [&](const IntRect& o) {
            const auto [c0, c1] = span(o.left, o.right, left, cell_w, cols);
            const auto [r0, r1] = span(o.top, o.bottom, top, cell_h, rows);
            // An obstacle spanning more than 64 cells sits in one list that every query scans.
            // This avoids copying it into many cells.
            return (c1 - c0 + 1) * (r1 - r0 + 1) > kWideCells;
        };
        for (std::uint32_t i = 0; i < rects.size(); ++i) {
            if (is_wide(rects[i]))
                wide.push_back(i);
            else
                each_cell(rects[i], [&](std::size_t c) { ++cell_start[c + 1]; });
        }
        // After this loop, cell c's items are cell_items[cell_start[c], cell_start[c+1]).
        for (std::size_t c = 1; c < cell_start.size(); ++c) cell_start[c] += cell_start[c - 1];
        cell_items.resize(cell_start.back());
        // A copy of the offsets serves as per-cell write cursors. Obstacles are visited in index
        // order, so each cell's list comes out ascending.
        auto fill = cell_start;
        for (std::uint32_t i = 0; i < rects.size(); ++i)
            if (!is_wide(rects[i])) each_cell(rects[i], [&](std::size_t c) { cell_items[fill[c]++] = i; });
        // Minimum sizes of 0 are treated as 1, so a fitting window always has area.
        tabulate_fits(w, h, std::max<std::int64_t>(min_w, 1), std::max<std::int64_t>(min_h, 1));
    }

    void tabulate_fits(std::int64_t w, std::int64_t h, std::int64_t min_w, std::int64_t min_h) {
        // Leaves `fits` empty and grid_w/grid_h at 0 when the table would be too large. may_hold
        // tests for exactly that.
        if ((w + 1) * (h + 1) > kMaxTabulatedPixels) return;
        fit_w = min_w, fit_h = min_h, grid_w = w, grid_h = h;
        const std::int64_t stride = w + 1;
        auto at = [stride](std::vector<std::int32_t>& v, std::int64_t x, std::int64_t y) -> std::int32_t& {
            return v[static_cast<std::size_t>(y * stride + x)];
        };
        // Obstacle coverage per pixel, from corner marks summed in both directions.
        std::vector<std::int32_t> cover(static_cast<std::size_t>(stride * (h + 1)), 0);
        for (const auto& o : rects) {
            if (o.right <= o.left || o.bottom <= o.top) continue;
            // Coordinates relative to the grid origin stay within [0, w] and [0, h] because the
            // bounds were widened to cover every obstacle.
            const std::int64_t l = o.left - left, t = o.top - top, r = o.right - left, b = o.bottom - top;
            ++at(cover, l, t), --at(cover, r, t), --at(cover, l, b), ++at(cover, r, b);
        }
        // A 2D prefix sum over the corner marks. Afterwards cover(x, y) is the number of obstacles
        // covering pixel (x, y).
        for (std::int64_t y = 0; y <= h; ++y)
            for (std::int64_t x = 0; x <= w; ++x)
                at(cover, x, y) += (x ? at(cover, x - 1, y) : 0) + (y ? at(cover, x, y - 1) : 0) -
                                   (x && y ? at(cover, x - 1, y - 1) : 0);
        // Summed-area table of covered pixels: blocked(x, y) counts those in [0, x) x [0, y).
        std::vector<std::int32_t> blocked(cover.size(), 0);
        // Row 0 and column 0 stay zero, so blocked(x, y) sums pixel coverage over [0, x) x [0, y)
        // by inclusion–exclusion.
        for (std::int64_t y = 1; y <= h; ++y)
            for (std::int64_t x = 1; x <= w; ++x)
                at(blocked, x, y) = (at(cover, x - 1, y - 1) > 0) + at(blocked, x - 1, y) + at(blocked, x, y - 1) -
                                    at(blocked, x - 1, y - 1);
        // A corner (x, y) fits when [x, x + min_w) x [y, y + min_h) covers no obstacle pixel; `fits`
        // becomes the summed-area table of those corners (reusing the coverage table's memory).
        fits = std::move(cover);
        std::fill(fits.begin(), fits.end(), 0);
        // Index (x, y) of `fits` accumulates corner (x-1, y-1), so fits(x, y) counts free corners
        // in [0, x) x [0, y).
        for (std::int64_t y = 1; y <= h; ++y)
            for (std::int64_t x = 1; x <= w; ++x) {
                const std::int64_t cx = x - 1, cy = y - 1;
                // A window that would run past the grid's right or bottom edge never counts as
                // free.
                bool free = cx + min_w <= w && cy + min_h <= h;
                if (free)
                    free = at(blocked, cx + min_w, cy + min_h) - at(blocked, cx, cy + min_h) -
                               at(blocked, cx + min_w, cy) + at(blocked, cx, cy) ==
                           0;
                at(fits, x, y) = free + at(fits, x - 1, y) + at(fits, x, y - 1) - at(fits, x - 1, y - 1);
            }
    }

    // False when no rectangle of the smallest size fits inside `region` without meeting an
    // obstacle: the search below that region could never yield anything.
    bool may_hold(const IntRect& region) const {
        // With no table, every region may hold a result, and no band is pruned.
        if (fits.empty()) return true;
        const std::int64_t x0 = std::max<std::int64_t>(region.left - left, 0);
        const std::int64_t y0 = std::max<std::int64_t>(region.top - top, 0);
        // Last corner whose min-size window still ends inside the region. Example: region [10, 50)
        // with fit_w=30 allows corners 10 through 20.
        const std::int64_t x1 = std::min<std::int64_t>(region.right - left, grid_w) - fit_w;  // last corner
        const std::int64_t y1 = std::min<std::int64_t>(region.bottom - top, grid_h) - fit_h;
        if (x1 < x0 || y1 < y0) return false;
        const std::int64_t stride = grid_w + 1;
        auto sum = [&](std::int64_t x, std::int64_t y) {
            return std::int64_t{fits[static_cast<std::size_t>(y * stride + x)]};
        };
        // Counts free corners in [x0, x1] x [y0, y1] by inclusion–exclusion on the table.
        return sum(x1 + 1, y1 + 1) - sum(x0, y1 + 1) - sum(x1 + 1, y0) + sum(x0, y0) > 0;
    }

    // The cells [first, last] that the half-open range [lo, hi) touches, clamped to the grid.
    static std::pair<std::int64_t, std::int64_t> span(std::int64_t lo, std::int64_t hi, std::int64_t origin,
                                                      std::int64_t cell, std::int64_t count) {
        // Uses integer division from the origin and clamps into the grid, so ranges partly outside
        // it still map to edge cells. Example: origin 0, cell 100, range [150, 250) gives cells 1
        // to 2. An empty range is treated as the single point lo.
        const auto first = std::clamp<std::int64_t>((lo - origin) / cell, 0, count - 1);
        const auto last = std::clamp<std::int64_t>((std::max(hi, lo + 1) - 1 - origin) / cell, 0, count - 1);
        return {first, last};
    }

    // Appends the indices of the obstacles that intersect `region` to `out` (in no order) and
    // returns how many obstacles were looked at.
    std::uint64_t intersecting(const IntRect& region, std::vector<std::uint32_t>& out) {
        // A fresh stamp per query: an obstacle filed in several cells, or in both cells and
        // `wide`, is tested and counted once.
        ++query;
        std::uint64_t looked = 0;
        auto consider = [&](std::uint32_t i) {
            if (seen[i] == query) return;
            seen[i] = query;
            ++looked;
            if (rects[i].intersects(region)) out.push_back(i);
        };
        // A region without area visits no cells, but the wide obstacles are still considered.
        if (region.right > region.left && region.bottom > region.top) {
            const auto [c0, c1] = span(region.left, region.right, left, cell_w, cols);
            const auto [r0, r1] = span(region.top, region.bottom, top, cell_h, rows);
            for (auto y = r0; y <= r1; ++y)
                for (auto x = c0; x <= c1; ++x) {
                    const auto c = static_cast<std::size_t>(y * cols + x);
                    for (auto k = cell_start[c]; k < cell_start[c + 1]; ++k) consider(cell_items[k]);
                }
        }
        // Wide obstacles are scanned on every query.
        for (auto i : wide) consider(i);
        return looked;
    }
};

// The work budget is capped at kMaxWorkBudget.
MaxEmptyRects::MaxEmptyRects(std::uint32_t min_rect_width, std::uint32_t min_rect_height, std::uint64_t work_budget,
                             std::size_t max_queued)
    : min_w_(min_rect_width),
      min_h_(min_rect_height),
      budget_(std::min(work_budget, kMaxWorkBudget)),
      max_queued_(max_queued) {}
MaxEmptyRects::MaxEmptyRects(MaxEmptyRects&&) noexcept = default;
MaxEmptyRects& MaxEmptyRects::operator=(MaxEmptyRects&&) noexcept = default;
MaxEmptyRects::~MaxEmptyRects() = default;

namespace {
// The float's place in the total order of floats (the order total_less compares in), unsigned.
std::uint32_t total_order_rank(float f) {
    // Negative floats have their magnitude bits flipped so that larger magnitudes rank lower.
    // Flipping the sign bit then puts every negative below every positive. Example: -0.0f maps to
    // 0x7fffffff and +0.0f to 0x80000000.
    const auto bits = std::bit_cast<std::int32_t>(f);
    return static_cast<std::uint32_t>(bits < 0 ? bits ^ 0x7fffffff : bits) ^ 0x80000000u;
}
}  // namespace

// Stores the partition in a reused slot when one is free, then inserts (key, slot) into the heap.
void MaxEmptyRects::queue(const IntRect& region, std::uint32_t set, bool root) {
    const float priority = region_priority(region.width(), region.height());
    std::uint32_t slot;
    if (free_parts_.empty()) {
        slot = static_cast<std::uint32_t>(parts_.size());
        parts_.push_back({region, priority, set, root});
    } else {
        slot = free_parts_.back();
        free_parts_.pop_back();
        parts_[slot] = {region, priority, set, root};
    }
    // Highest priority on top; equal priorities in the order they were queued.
    const std::uint64_t key = std::uint64_t{total_order_rank(priority)} << 32 | (0xffffffffu - (seq_++ & 0xffffffffu));
    // Sift up in the 8-ary heap.
    std::size_t i = heap_.size();
    heap_.push_back({key, slot});
    // Hole-style sift-up: parents with smaller keys move down one level, and the new entry is
    // written once at the final position.
    while (i > 0) {
        const std::size_t parent = (i - 1) / kHeapArity;
        if (!(heap_[parent].key < key)) break;
        heap_[i] = heap_[parent];
        i = parent;
    }
    heap_[i] = {key, slot};
}

// Requires a non-empty heap.
MaxEmptyRects::Slot MaxEmptyRects::pop_top() {
    const Slot top = heap_.front();
    const Slot last = heap_.back();
    heap_.pop_back();
    const std::size_t n = heap_.size();
    // The removed entry was the only one, so there is nothing to place.
    if (n == 0) return top;
    // Sift the last slot down from the root: each level's children lie side by side in memory.
    std::size_t i = 0;
    for (;;) {
        const std::size_t first = i * kHeapArity + 1;
        if (first >= n) break;
        const std::size_t end = std::min(first + kHeapArity, n);
        std::size_t best = first;
        for (std::size_t c = first + 1; c < end; ++c)
            if (heap_[best].key < heap_[c].key) best = c;
        // Stops when the moved entry is at least as large as the largest child, which keeps the
        // max-heap order.
        if (!(last.key < heap_[best].key)) break;
        heap_[i] = heap_[best];
        i = best;
    }
    heap_[i] = last;
    return top;
}

// Each call creates its own obstacle set. The root partition refers to it by index.
void MaxEmptyRects::push(IntRect region, std::vector<IntRect> obstacles) {
    sets_.push_back(std::make_unique<ObstacleSet>(region, std::move(obstacles), min_w_, min_h_));
    queue(region, static_cast<std::uint32_t>(sets_.size() - 1), true);
}

std::optional<IntRect> MaxEmptyRects::next() {
    while (!heap_.empty()) {
        const std::uint32_t slot = pop_top().part;
        // Copied because the slot is freed at once and queue() below may overwrite it or
        // reallocate parts_.
        const Partition p = parts_[slot];
        free_parts_.push_back(slot);
        ObstacleSet& set = *sets_[p.set];
        // The pivot is the obstacle at index n / 2 of the partition's obstacles in their order.
        std::optional<IntRect> pivot;
        if (p.root) {
            // A root takes the middle obstacle in the set's own order without testing it against
            // the region, so no work is charged.
            if (!set.rects.empty()) pivot = set.rects[set.rects.size() / 2];
        } else {
            found_.clear();
            // Work grows by the number of obstacles looked at, not by the number found.
            work_ += set.intersecting(p.region, found_);
            if (!found_.empty()) {
                const auto mid = found_.begin() + static_cast<std::ptrdiff_t>(found_.size() / 2);
                // Indices are compared, so the pivot is the obstacle with the median index among
                // those found.
                std::nth_element(found_.begin(), mid, found_.end());
                pivot = set.rects[*mid];
            }
        }
        // A partition holding no obstacle is returned as it is.
        if (!pivot) return p.region;  // no obstacle inside: a maximal empty rectangle
        work_ += kSplitCost;
        // Exceeding the budget, or risking more than max_queued_ entries (up to four children are
        // added below), ends the search. spent_ is set, and all queued work is dropped, so later
        // calls return nullopt.
        if (work_ > budget_ || heap_.size() + 4 > max_queued_) {
            spent_ = true;
            heap_.clear();
            parts_.clear();
            free_parts_.clear();
            return std::nullopt;
        }
        const IntRect& r = p.region;
        // Above, left of, below and right of the pivot, each spanning the full other side of the
        // region. The four bands overlap, so no maximal empty rectangle is lost.
        const IntRect children[] = {
            {r.left, r.top, r.right, pivot->top},
            {r.left, r.top, pivot->left, r.bottom},
            {r.left, pivot->bottom, r.right, r.bottom},
            {pivot->right, r.top, r.right, r.bottom},
        };
        for (const auto& c : children) {
            const std::int64_t cw = std::max<std::int64_t>(std::int64_t{c.right} - c.left, 0);
            const std::int64_t ch = std::max<std::int64_t>(std::int64_t{c.bottom} - c.top, 0);
            // Widths and heights are computed in int64 to avoid overflow. Bands below the minimum
            // size, or with no area, are dropped.
            if (cw < min_w_ || ch < min_h_ || !(c.left < c.right) || !(c.top < c.bottom)) continue;
            // A child in which no rectangle of the smallest size fits could only be split until its
            // pieces fall below the limits: leaving it out changes nothing that the search yields.
            if (!set.may_hold(c)) continue;
            queue(c, p.set, false);
        }
    }
    return std::nullopt;
}

// Drops any rectangle whose overlap_ratio with an earlier yielded one reaches max_overlap. Each
// candidate is compared with everything yielded so far.
std::optional<IntRect> FilterRectIter::next() {
    while (auto r = rects_.next()) {
        bool overlaps = false;
        for (const auto& y : yielded_)
            if (overlap_ratio(*r, y) >= max_overlap) {
                overlaps = true;
                break;
            }
        if (overlaps) continue;
        yielded_.push_back(*r);
        return r;
    }
    return std::nullopt;
}

namespace {

float center_x(const RotatedRect& r) { return r.center.x; }

std::int32_t trunc_int(float v) {
    // NaN maps to 0, and out-of-range values saturate at the int32 limits.
    if (!(v == v)) return 0;
    if (v <= -2147483648.0f) return INT32_MIN;
    if (v >= 2147483647.0f) return INT32_MAX;
    return static_cast<std::int32_t>(v);
}

std::int32_t round_int(float v) { return trunc_int(std::round(v)); }

bool crosses_any(PointF a, PointF b, const std::vector<Separator>& seps) {
    for (const auto& s : seps)
        if (segments_cross(a, b, s.a, s.b)) return true;
    return false;
}

float mid_y(const BoxF& b) { return (b.top + b.bottom) * 0.5f; }

}  // namespace

// Sorts words by the truncated left of their box, then builds each line greedily from the leftmost
// unused word. It repeatedly appends the unused word to the right with the smallest center x that
// passes the edge tests and whose center-to-center segment crosses no separator.
std::vector<Line> group_into_lines(const std::vector<RotatedRect>& words, const std::vector<Separator>& separators) {
    struct Word {
        RotatedRect rect;
        std::int32_t left_key;
        std::pair<PointF, PointF> left_edge, right_edge;
    };
    std::vector<Word> rest;
    rest.reserve(words.size());
    for (const auto& w : words) rest.push_back({w, trunc_int(w.box().left), w.leftmost_edge(), w.rightmost_edge()});
    // The sort is stable, so words with the same truncated left keep their input order.
    std::stable_sort(rest.begin(), rest.end(), [](const Word& a, const Word& b) { return a.left_key < b.left_key; });

    const float min_overlap = static_cast<float>(5), max_back = static_cast<float>(5);
    std::vector<Line> lines;
    std::size_t start = 0;
    std::vector<char> used(rest.size(), 0);
    while (start < rest.size()) {
        if (used[start]) {
            ++start;
            continue;
        }
        used[start] = 1;
        Line line{rest[start].rect};
        std::size_t last = start;
        for (;;) {
            const Word& l = rest[last];
            const auto [e0, e1] = l.right_edge;
            const float e_mean = (e0.x + e1.x) / 2;
            // Vertical extent of the last word's rightmost edge, used for the overlap test.
            const float e_top = std::min(e0.y, e1.y), e_bottom = std::max(e0.y, e1.y);
            std::size_t best = rest.size();
            std::int32_t best_key = 0;
            // Every index below start is already used, because start only moves past used words,
            // so scanning from start + 1 covers all candidates.
            for (std::size_t i = start + 1; i < rest.size(); ++i) {
                if (used[i]) continue;
                const Word& c = rest[i];
                if (!(center_x(c.rect) > center_x(l.rect))) continue;
                const auto [c0, c1] = c.left_edge;
                // The candidate's left edge may start at most 5 pixels left of the last word's
                // right edge.
                if (!((c0.x + c1.x) / 2 - e_mean >= -max_back)) continue;
                const float top = std::max(std::min(c0.y, c1.y), e_top);
                const float bottom = std::min(std::max(c0.y, c1.y), e_bottom);
                // The two edges must share at least 5 pixels of height.
                if (!(std::max(0.0f, bottom - top) >= min_overlap)) continue;
                const std::int32_t key = trunc_int(center_x(c.rect));
                // Ties keep the earlier word in sort order, because an equal key does not replace
                // the best.
                if (best != rest.size() && key >= best_key) continue;
                // The separator test runs last, after the cheaper tests have passed.
                if (crosses_any(l.rect.center, c.rect.center, separators)) continue;
                best = i;
                best_key = key;
            }
            if (best == rest.size()) break;
            used[best] = 1;
            line.push_back(rest[best].rect);
            last = best;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// Requires at least one word, since it indexes the middle word.
SearchLimits search_limits(const std::vector<RotatedRect>& words) {
    std::vector<std::int32_t> spacings;
    for (const auto& line : group_into_lines(words, {})) {
        for (std::size_t i = 1; i < line.size(); ++i) {
            // Gap between neighbouring boxes in a line. Overlapping boxes count as 0.
            const float gap = std::max(line[i].box().left - line[i - 1].box().right, 0.0f);
            spacings.push_back(round_int(gap));
        }
    }
    std::sort(spacings.begin(), spacings.end());
    // Three times the median gap. Example: gaps 4, 6 and 10 give 18. Without any gap, the width is
    // 30.
    const std::int64_t width = spacings.empty() ? 30 : 3 * std::int64_t{spacings[spacings.size() / 2]};
    // Takes the height of the middle word in input order, not the median height. Negative results
    // count as 0.
    const std::int64_t height = 3 * std::int64_t{std::max(round_int(words[words.size() / 2].height), 0)};
    auto to_u32 = [](std::int64_t v) { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, UINT32_MAX)); };
    return {to_u32(width), to_u32(height)};
}

// Searches the box around all words, with word boxes as obstacles, and returns at most 80 filtered
// empty rectangles.
std::vector<IntRect> find_block_separators(const std::vector<RotatedRect>& words) {
    if (words.empty()) return {};
    BoxF hull = words[0].box();
    for (const auto& w : words) {
        const auto b = w.box();
        hull.left = std::min(hull.left, b.left);
        hull.top = std::min(hull.top, b.top);
        hull.right = std::max(hull.right, b.right);
        hull.bottom = std::max(hull.bottom, b.bottom);
    }
    const auto limits = search_limits(words);
    std::vector<IntRect> obstacles;
    obstacles.reserve(words.size());
    for (const auto& w : words) obstacles.push_back(to_int_rect(w.box()));
    // Sorted by center x, then center y, so the root's pivot is the word in the middle by x.
    std::stable_sort(obstacles.begin(), obstacles.end(), [](const IntRect& a, const IntRect& b) {
        const auto ax = (std::int64_t{a.left} + a.right) / 2, bx = (std::int64_t{b.left} + b.right) / 2;
        if (ax != bx) return ax < bx;
        return (std::int64_t{a.top} + a.bottom) / 2 < (std::int64_t{b.top} + b.bottom) / 2;
    });
    MaxEmptyRects search(limits.min_rect_width, limits.min_rect_height);
    const IntRect root = to_int_rect(hull);
    // A hull with no area pushes nothing, so the filter yields nothing.
    if (root.width() > 0 && root.height() > 0) search.push(root, std::move(obstacles));
    FilterRectIter filter(std::move(search));
    std::vector<IntRect> out;
    while (out.size() < 80) {
        auto r = filter.next();
        if (!r) break;
        out.push_back(*r);
    }
    return out;
}

// Each empty rectangle becomes a vertical segment through its center x and a horizontal one
// through its center y. The vertical segments keep words in different blocks from joining, and the
// horizontal ones separate lines in order_lines.
std::vector<Line> find_text_lines(const std::vector<RotatedRect>& words) {
    if (words.empty()) return {};
    std::vector<Separator> vertical, horizontal;
    for (const auto& r : find_block_separators(words)) {
        const float cx = static_cast<float>((std::int64_t{r.left} + r.right) / 2);
        const float cy = static_cast<float>((std::int64_t{r.top} + r.bottom) / 2);
        vertical.push_back({{cx, float(r.top)}, {cx, float(r.bottom)}});
        horizontal.push_back({{float(r.left), cy}, {float(r.right), cy}});
    }
    return order_lines(group_into_lines(words, vertical), horizontal);
}

// Sorts lines by the truncated mean vertical center of their first and last words. Each unused
// line then starts a chain that takes, in that order, every later line overlapping the chain's
// current line horizontally without a separator between their centers. Example: left lines L1, L2
// and right lines R1, R2 at rows 10 and 30 come out L1, L2, R1, R2.
std::vector<Line> order_lines(std::vector<Line> lines, const std::vector<Separator>& horizontal) {
    struct Info {
        Line line;
        std::int32_t key;
        float left, right;
        PointF center;
    };
    std::vector<Info> rest;
    rest.reserve(lines.size());
    for (auto& l : lines) {
        // Empty lines are dropped.
        if (l.empty()) continue;
        const BoxF first = l.front().box(), last = l.back().box();
        const float m = (mid_y(first) + mid_y(last)) * 0.5f;
        rest.push_back({std::move(l), trunc_int(m), first.left, last.right, {(first.left + last.right) * 0.5f, m}});
    }
    std::stable_sort(rest.begin(), rest.end(), [](const Info& a, const Info& b) { return a.key < b.key; });

    std::vector<Line> out;
    out.reserve(rest.size());
    std::vector<char> used(rest.size(), 0);
    for (std::size_t start = 0; start < rest.size(); ++start) {
        if (used[start]) continue;
        used[start] = 1;
        std::size_t current = start;
        out.push_back(std::move(rest[start].line));
        for (std::size_t i = start + 1; i < rest.size(); ++i) {
            if (used[i]) continue;
            const Info& cur = rest[current];
            const Info& c = rest[i];
            const float overlap = std::max(0.0f, std::min(cur.right, c.right) - std::max(cur.left, c.left));
            // Lines must share some horizontal extent. Merely touching, with zero overlap, does
            // not count.
            if (!(overlap > 0)) continue;
            if (crosses_any(cur.center, c.center, horizontal)) continue;
            used[i] = 1;
            out.push_back(std::move(rest[i].line));
            current = i;
        }
    }
    return out;
}

}  // namespace lumiscan
