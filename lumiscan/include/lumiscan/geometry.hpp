// Plane geometry of the pipeline: rotated word rectangles, integer rectangles, segments, outer
// borders of a binary mask, polygon simplification and the minimum-area rectangle.
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace lumiscan {

struct PointF {
    float x = 0, y = 0;
    bool operator==(const PointF&) const = default;
};

struct PointI {
    std::int32_t x = 0, y = 0;
    bool operator==(const PointI&) const = default;
};

// Axis-aligned box with float edges (y grows downwards).
struct BoxF {
    float left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const BoxF&) const = default;
};

// Integer rectangle; width = right - left, height = bottom - top.
struct IntRect {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    std::int32_t width() const { return right - left; }
    std::int32_t height() const { return bottom - top; }
    // Both ranges overlap by at least one pixel (touching rectangles do not intersect).
    bool intersects(const IntRect& o) const;
    bool operator==(const IntRect&) const = default;
};

// Rotated rectangle: centre, unit up axis, width (along right = (up.y, -up.x)) and height (along up).
struct RotatedRect {
    PointF center;
    PointF up{0, 1};
    float width = 0, height = 0;

    // centre - up*h/2 - right*w/2, centre - up*h/2 + right*w/2, centre + up*h/2 + right*w/2,
    // centre + up*h/2 - right*w/2.
    std::array<PointF, 4> corners() const;
    BoxF box() const;
    // The first two / last two corners after a stable sort by x (total order of floats).
    std::pair<PointF, PointF> leftmost_edge() const;
    std::pair<PointF, PointF> rightmost_edge() const;
    bool operator==(const RotatedRect&) const = default;
};

// Strict "less" in the IEEE total order of floats (-NaN < -inf < ... < -0 < +0 < ... < NaN).
bool total_less(float a, float b);

// Integer box of a float box: left and top truncated toward zero, right and bottom rounded up.
IntRect to_int_rect(const BoxF& b);

// True when the segments meet, end points included; parallel segments never cross.
bool segments_cross(PointF a0, PointF a1, PointF b0, PointF b1);

// Outer borders (Suzuki-Abe, outermost only) of the non-zero pixels of an 8-bit mask, in the
// order a raster scan from the top left first meets them.
std::vector<std::vector<PointI>> outer_borders(const cv::Mat& mask);

// Douglas-Peucker on the closed border: the polyline closed by its first point, simplified with
// `tolerance` (points no farther than it from the current chord segment are dropped), without
// the repeated end point.
std::vector<PointI> simplify_closed(const std::vector<PointI>& border, float tolerance);

// Convex hull (monotone chain, starting at the smallest x then smallest y).
std::vector<PointI> convex_hull(std::vector<PointI> points);

// Rotating-calipers minimum-area rectangle of the points' convex hull; none without points.
std::optional<RotatedRect> min_area_rect(const std::vector<PointI>& points);

}  // namespace lumiscan
