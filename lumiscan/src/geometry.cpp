/*
 * Geometry for word boxes and text outlines: rotated-rectangle corners and bounds, a total order
 * on floats, rounding of float boxes to integer ones, segment crossing, and the chain from a
 * binary mask to outer borders, simplified polygons, convex hulls and minimum-area rectangles.
 * min_area_rect builds on convex_hull, and simplify_closed on a point-to-segment distance.
 */
#include "lumiscan/geometry.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace lumiscan {

bool IntRect::intersects(const IntRect& o) const {
    // Widening to 64 bits keeps the differences from overflowing near the int32 limits; rectangles
    // that only touch along an edge do not intersect, since at least one unit of overlap is
    // required.
    const std::int64_t dx = std::int64_t{std::min(right, o.right)} - std::max(left, o.left);
    const std::int64_t dy = std::int64_t{std::min(bottom, o.bottom)} - std::max(top, o.top);
    return dx >= 1 && dy >= 1;
}

std::array<PointF, 4> RotatedRect::corners() const {
    // right is up turned a quarter; with up (0, 1) and y growing downwards the corners come out
    // top-left, top-right, bottom-right, bottom-left.
    const PointF right{up.y, -up.x};
    const float hh = height / 2, hw = width / 2;
    const PointF u{up.x * hh, up.y * hh}, r{right.x * hw, right.y * hw};
    return {PointF{center.x - u.x - r.x, center.y - u.y - r.y}, PointF{center.x - u.x + r.x, center.y - u.y + r.y},
            PointF{center.x + u.x + r.x, center.y + u.y + r.y}, PointF{center.x + u.x - r.x, center.y + u.y - r.y}};
}

BoxF RotatedRect::box() const {
    const auto c = corners();
    BoxF b{c[0].x, c[0].y, c[0].x, c[0].y};
    for (const auto& p : c) {
        b.left = std::min(b.left, p.x);
        b.top = std::min(b.top, p.y);
        b.right = std::max(b.right, p.x);
        b.bottom = std::max(b.bottom, p.y);
    }
    return b;
}

namespace {
std::array<PointF, 4> corners_by_x(const RotatedRect& r) {
    auto c = r.corners();
    // Stable sorting keeps corners of equal x in corner order, so the two edges always split the
    // four corners between them.
    std::stable_sort(c.begin(), c.end(), [](const PointF& a, const PointF& b) { return total_less(a.x, b.x); });
    return c;
}
}  // namespace

std::pair<PointF, PointF> RotatedRect::leftmost_edge() const {
    const auto c = corners_by_x(*this);
    return {c[0], c[1]};
}

std::pair<PointF, PointF> RotatedRect::rightmost_edge() const {
    const auto c = corners_by_x(*this);
    return {c[2], c[3]};
}

bool total_less(float a, float b) {
    auto key = [](float f) {
        // The bit patterns give a total order: -0 sorts before +0, and a NaN sorts below or above
        // every number by its sign bit.
        auto bits = std::bit_cast<std::int32_t>(f);
        // Negative values: flip the magnitude bits so that larger magnitudes sort lower.
        return bits < 0 ? bits ^ 0x7fffffff : bits;
    };
    return key(a) < key(b);
}

IntRect to_int_rect(const BoxF& b) {
    // NaN maps to 0 and values beyond int32 saturate; left and top truncate toward zero while
    // right and bottom round up, so a left of -1.5 becomes -1 and a right of 3.2 becomes 4.
    auto clamp_int = [](float v) -> std::int32_t {
        if (!(v == v)) return 0;
        if (v <= -2147483648.0f) return INT32_MIN;
        if (v >= 2147483647.0f) return INT32_MAX;
        return static_cast<std::int32_t>(v);
    };
    return IntRect{clamp_int(std::trunc(b.left)), clamp_int(std::trunc(b.top)), clamp_int(std::ceil(b.right)),
                   clamp_int(std::ceil(b.bottom))};
}

bool segments_cross(PointF a0, PointF a1, PointF b0, PointF b1) {
    // Double precision keeps the end-point cases exact for the integer-valued separators.
    const double rx = double(a1.x) - a0.x, ry = double(a1.y) - a0.y;
    const double sx = double(b1.x) - b0.x, sy = double(b1.y) - b0.y;
    const double denom = rx * sy - ry * sx;
    // Parallel segments, collinear overlaps included, never count as crossing.
    if (denom == 0) return false;
    const double qx = double(b0.x) - a0.x, qy = double(b0.y) - a0.y;
    const double t = (qx * sy - qy * sx) / denom;
    const double u = (qx * ry - qy * rx) / denom;
    // t and u are positions along each segment; both ends are inclusive, so segments meeting at an
    // end point cross.
    return t >= 0 && t <= 1 && u >= 0 && u <= 1;
}

std::vector<std::vector<PointI>> outer_borders(const cv::Mat& mask) {
    std::vector<std::vector<cv::Point>> contours;
    // RETR_EXTERNAL drops hole borders and CHAIN_APPROX_NONE keeps every border pixel; the mask
    // must be a single-channel 8-bit image.
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    std::vector<std::vector<PointI>> out;
    out.reserve(contours.size());
    for (const auto& c : contours) {
        if (c.empty()) continue;
        std::vector<PointI> border(c.size());
        for (std::size_t i = 0; i < c.size(); ++i) border[i] = {c[i].x, c[i].y};
        out.push_back(std::move(border));
    }
    // The tracer starts each border at the first pixel that the raster scan meets; OpenCV hands
    // them back in another order.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a[0].y != b[0].y ? a[0].y < b[0].y : a[0].x < b[0].x; });
    return out;
}

namespace {
float segment_distance(PointI p, PointI a, PointI b) {
    const float dx = float(b.x - a.x), dy = float(b.y - a.y);
    const float px = float(p.x - a.x), py = float(p.y - a.y);
    const float len2 = dx * dx + dy * dy;
    float t = 0;
    // A zero-length segment leaves t at 0, giving the distance to a.
    if (len2 > 0) t = std::clamp((px * dx + py * dy) / len2, 0.0f, 1.0f);
    const float ex = px - t * dx, ey = py - t * dy;
    return std::sqrt(ex * ex + ey * ey);
}
}  // namespace

std::vector<PointI> simplify_closed(const std::vector<PointI>& border, float tolerance) {
    if (border.size() < 2) return border;
    // Closing the border with a copy of its first point makes the first span run from that point
    // back to itself, so the first split picks the point farthest from the start.
    std::vector<PointI> line(border);
    line.push_back(border.front());
    std::vector<char> keep(line.size(), 0);
    keep.front() = keep.back() = 1;
    // An explicit stack: a long border would otherwise recurse once per point.
    std::vector<std::pair<std::size_t, std::size_t>> todo{{0, line.size() - 1}};
    while (!todo.empty()) {
        auto [s, e] = todo.back();
        todo.pop_back();
        if (e <= s + 1) continue;
        float best = -1;
        std::size_t at = s;
        for (std::size_t i = s + 1; i < e; ++i) {
            const float d = segment_distance(line[i], line[s], line[e]);
            if (d > best) best = d, at = i;
        }
        if (best > tolerance) {
            keep[at] = 1;
            todo.emplace_back(at, e);
            todo.emplace_back(s, at);
        }
    }
    std::vector<PointI> out;
    // The closing copy is left out, so the result is an open list of the kept points.
    for (std::size_t i = 0; i + 1 < line.size(); ++i)
        if (keep[i]) out.push_back(line[i]);
    return out;
}

std::vector<PointI> convex_hull(std::vector<PointI> pts) {
    // Monotone chain: points sorted by x then y and deduplicated, then a lower and an upper chain;
    // fewer than three distinct points come back as they are.
    std::sort(pts.begin(), pts.end(), [](PointI a, PointI b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
    pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
    if (pts.size() < 3) return pts;
    auto cross = [](PointI o, PointI a, PointI b) {
        return (std::int64_t{a.x} - o.x) * (std::int64_t{b.y} - o.y) -
               (std::int64_t{a.y} - o.y) * (std::int64_t{b.x} - o.x);
    };
    std::vector<PointI> hull(pts.size() * 2);
    std::size_t k = 0;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        while (k >= 2 && cross(hull[k - 2], hull[k - 1], pts[i]) <= 0) --k;
        hull[k++] = pts[i];
    }
    // lower stops the upper chain from popping points that belong to the lower one.
    for (std::size_t i = pts.size() - 1, lower = k + 1; i-- > 0;) {
        while (k >= lower && cross(hull[k - 2], hull[k - 1], pts[i]) <= 0) --k;
        hull[k++] = pts[i];
    }
    // The last point added repeats the first, hence k - 1.
    hull.resize(k - 1);
    return hull;
}

std::optional<RotatedRect> min_area_rect(const std::vector<PointI>& points) {
    if (points.empty()) return std::nullopt;
    const auto hull = convex_hull(points);
    float minx = float(hull[0].x), maxx = minx, miny = float(hull[0].y), maxy = miny;
    for (const auto& p : hull) {
        minx = std::min(minx, float(p.x));
        maxx = std::max(maxx, float(p.x));
        miny = std::min(miny, float(p.y));
        maxy = std::max(maxy, float(p.y));
    }
    // The axis-aligned box is the first candidate and an edge direction replaces it only when
    // strictly smaller: for (0,0) and (4,4) the box has area 16, while the diagonal edge gives
    // width about 5.66, height 0, and wins.
    RotatedRect best{{(minx + maxx) / 2, (miny + maxy) / 2}, {0, 1}, maxx - minx, maxy - miny};
    float best_area = best.width * best.height;
    // A single distinct point yields a zero-sized rectangle at that point.
    if (hull.size() < 2) return best;
    for (std::size_t i = 0; i < hull.size(); ++i) {
        const PointI a = hull[i], b = hull[(i + 1) % hull.size()];
        const float dx = float(b.x - a.x), dy = float(b.y - a.y);
        const float len = std::sqrt(dx * dx + dy * dy);
        if (!(len > 0)) continue;
        const PointF u{dx / len, dy / len}, n{-u.y, u.x};
        float amin = 0, amax = 0, bmin = 0, bmax = 0;
        bool first = true;
        for (const auto& p : hull) {
            const float pa = float(p.x) * u.x + float(p.y) * u.y;
            const float pb = float(p.x) * n.x + float(p.y) * n.y;
            if (first) {
                amin = amax = pa, bmin = bmax = pb, first = false;
            } else {
                amin = std::min(amin, pa), amax = std::max(amax, pa);
                bmin = std::min(bmin, pb), bmax = std::max(bmax, pb);
            }
        }
        const float w = amax - amin, h = bmax - bmin, area = w * h;
        if (area < best_area) {
            const float ca = (amin + amax) / 2, cb = (bmin + bmax) / 2;
            // u and n are orthonormal, so the centre is rebuilt from its projections; width runs
            // along the edge and height along the normal n, which becomes up.
            best = RotatedRect{{u.x * ca + n.x * cb, u.y * ca + n.y * cb}, n, w, h};
            best_area = area;
        }
    }
    return best;
}

}  // namespace lumiscan
