#include "lumiscan/layout.hpp"

#include <algorithm>
#include <cmath>

namespace lumiscan {

float overlap_ratio(const IntRect& a, const IntRect& b) {
    const std::int64_t iw = std::int64_t{std::min(a.right, b.right)} - std::max(a.left, b.left);
    const std::int64_t ih = std::int64_t{std::min(a.bottom, b.bottom)} - std::max(a.top, b.top);
    const std::int64_t ow = std::int64_t{std::max(a.right, b.right)} - std::min(a.left, b.left);
    const std::int64_t oh = std::int64_t{std::max(a.bottom, b.bottom)} - std::min(a.top, b.top);
    return static_cast<float>(iw * ih) / static_cast<float>(ow * oh);
}

float region_priority(std::int32_t width, std::int32_t height) {
    const float ratio = static_cast<float>(height) / static_cast<float>(width);
    const float a = std::fabs(std::log2(ratio));
    const float weight = a < 3.0f ? 0.5f : a < 5.0f ? 1.5f : a;
    const auto area = std::int64_t{width} * height;
    return std::sqrt(weight * static_cast<float>(area));
}

MaxEmptyRects::MaxEmptyRects(std::uint32_t min_rect_width, std::uint32_t min_rect_height, std::uint64_t work_budget)
    : min_w_(min_rect_width), min_h_(min_rect_height), budget_(work_budget) {}

bool MaxEmptyRects::Order::operator()(const Entry& a, const Entry& b) const {
    // Highest priority first; equal priorities in the order they were queued.
    if (total_less(a.p.priority, b.p.priority)) return true;
    if (total_less(b.p.priority, a.p.priority)) return false;
    return a.seq > b.seq;
}

void MaxEmptyRects::push(IntRect region, std::vector<IntRect> obstacles) {
    const float prio = region_priority(region.width(), region.height());
    queue_.push(Entry{Partition{region, std::move(obstacles), prio}, seq_++});
}

std::optional<IntRect> MaxEmptyRects::next() {
    while (!queue_.empty()) {
        Partition p = std::move(const_cast<Entry&>(queue_.top()).p);
        queue_.pop();
        if (p.obstacles.empty()) return p.region;
        // A split tests every obstacle against four children and queues up to four partitions.
        const std::uint64_t cost = 4 * p.obstacles.size() + kSplitCost;
        if (cost > budget_) {
            spent_ = true;
            queue_ = {};
            return std::nullopt;
        }
        budget_ -= cost;
        const IntRect pivot = p.obstacles[p.obstacles.size() / 2];
        const IntRect& r = p.region;
        const IntRect children[] = {
            {r.left, r.top, r.right, pivot.top},
            {r.left, r.top, pivot.left, r.bottom},
            {r.left, pivot.bottom, r.right, r.bottom},
            {pivot.right, r.top, r.right, r.bottom},
        };
        for (const auto& c : children) {
            const std::int64_t cw = std::max<std::int64_t>(std::int64_t{c.right} - c.left, 0);
            const std::int64_t ch = std::max<std::int64_t>(std::int64_t{c.bottom} - c.top, 0);
            if (cw < min_w_ || ch < min_h_ || !(c.left < c.right) || !(c.top < c.bottom)) continue;
            std::vector<IntRect> inside;
            for (const auto& o : p.obstacles)
                if (o.intersects(c)) inside.push_back(o);
            push(c, std::move(inside));
        }
    }
    return std::nullopt;
}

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

std::vector<Line> group_into_lines(const std::vector<RotatedRect>& words, const std::vector<Separator>& separators) {
    struct Word {
        RotatedRect rect;
        std::int32_t left_key;
        std::pair<PointF, PointF> left_edge, right_edge;
    };
    std::vector<Word> rest;
    rest.reserve(words.size());
    for (const auto& w : words) rest.push_back({w, trunc_int(w.box().left), w.leftmost_edge(), w.rightmost_edge()});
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
            const float e_top = std::min(e0.y, e1.y), e_bottom = std::max(e0.y, e1.y);
            std::size_t best = rest.size();
            std::int32_t best_key = 0;
            for (std::size_t i = start + 1; i < rest.size(); ++i) {
                if (used[i]) continue;
                const Word& c = rest[i];
                if (!(center_x(c.rect) > center_x(l.rect))) continue;
                const auto [c0, c1] = c.left_edge;
                if (!((c0.x + c1.x) / 2 - e_mean >= -max_back)) continue;
                const float top = std::max(std::min(c0.y, c1.y), e_top);
                const float bottom = std::min(std::max(c0.y, c1.y), e_bottom);
                if (!(std::max(0.0f, bottom - top) >= min_overlap)) continue;
                const std::int32_t key = trunc_int(center_x(c.rect));
                if (best != rest.size() && key >= best_key) continue;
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

SearchLimits search_limits(const std::vector<RotatedRect>& words) {
    std::vector<std::int32_t> spacings;
    for (const auto& line : group_into_lines(words, {})) {
        for (std::size_t i = 1; i < line.size(); ++i) {
            const float gap = std::max(line[i].box().left - line[i - 1].box().right, 0.0f);
            spacings.push_back(round_int(gap));
        }
    }
    std::sort(spacings.begin(), spacings.end());
    const std::int64_t width = spacings.empty() ? 30 : 3 * std::int64_t{spacings[spacings.size() / 2]};
    const std::int64_t height = 3 * std::int64_t{std::max(round_int(words[words.size() / 2].height), 0)};
    auto to_u32 = [](std::int64_t v) { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, UINT32_MAX)); };
    return {to_u32(width), to_u32(height)};
}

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
    std::stable_sort(obstacles.begin(), obstacles.end(), [](const IntRect& a, const IntRect& b) {
        const auto ax = (std::int64_t{a.left} + a.right) / 2, bx = (std::int64_t{b.left} + b.right) / 2;
        if (ax != bx) return ax < bx;
        return (std::int64_t{a.top} + a.bottom) / 2 < (std::int64_t{b.top} + b.bottom) / 2;
    });
    MaxEmptyRects search(limits.min_rect_width, limits.min_rect_height);
    const IntRect root = to_int_rect(hull);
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
