/*
 * Gives the share of a scan's obstacle points that land on wall, judged either by a mask built
 * beforehand or straight from the map's pixels. The WallPixels constructor reads the map once and
 * keeps its size, its scale and one byte per pixel, so later changes to the map do not reach the
 * mask. Both obstacle_hits overloads place the points through hits_of and differ only in the test
 * applied to a pixel's index.
 */
#include "slam/wall_pixels.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/exact_math.h"

namespace tarnwick {

namespace {

bool is_ridge(const Map& map, int32_t x, int32_t y, int32_t depth, int32_t reach) {
    const int32_t n = map.size_pixels;
    const auto at = [&](int32_t px, int32_t py) {
        return static_cast<int32_t>(map.pixels[static_cast<size_t>(py) * static_cast<size_t>(n) + static_cast<size_t>(px)]);
    };
    const int32_t value = at(x, y);
    constexpr int32_t kDirections[4][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}};
    for (const auto& d : kDirections) {
        for (int32_t r = 1; r <= reach; ++r) {
            const int32_t ax = x + (d[0] * r), ay = y + (d[1] * r);
            const int32_t bx = x - (d[0] * r), by = y - (d[1] * r);
            // A pair counts only when both ends are on the map, so a pixel in column 0 can be a
            // ridge only along its column.
            if (ax < 0 || ay < 0 || bx < 0 || by < 0 || ax >= n || ay >= n || bx >= n || by >= n) continue;
            // The darker neighbour decides: at depth 3000, a pixel of 30000 passes between 34000
            // and 33500 but not between 34000 and 32000.
            if (value + depth < std::min(at(ax, ay), at(bx, by))) return true;
        }
    }
    return false;
}

// The points' pixels as the core's distance finds them; is_wall(index) says
// whether one counts.
template <typename IsWall>
double hits_of(int32_t size_pixels, double scale_pixels_per_mm, const Scan& scan, const Position& pose,
               IsWall is_wall) {
    const double theta = exact::radians(pose.theta_degrees);
    const double k = scale_pixels_per_mm;
    const double kc = k * std::cos(theta);
    const double ks = k * std::sin(theta);
    const double kx = k * pose.x_mm;
    const double ky = k * pose.y_mm;
    int64_t points = 0;
    int64_t hits = 0;
    for (int32_t j = 0; j < scan.point_count; ++j) {
        if (scan.point_value[j] != OBSTACLE_VALUE) continue;
        ++points;
        const double px = scan.point_x_mm[j];
        const double py = scan.point_y_mm[j];
        // Halves round up, so -0.5 gives column 0. The order of the sums settles points on a pixel
        // boundary; regrouping them could move a point to another pixel than the core's.
        const double x = std::floor((((px * kc) + kx) - (py * ks)) + 0.5);
        const double y = std::floor((((px * ks) + ky) + (py * kc)) + 0.5);
        // Written as a negation so that NaN is rejected too, and before the casts, which are
        // undefined for values out of range. The point is already counted: with 4 points, 2 on
        // wall and 1 off the map, the share is 0.5.
        if (!(x >= 0.0 && y >= 0.0 && x < size_pixels && y < size_pixels)) continue;
        const size_t index = static_cast<size_t>(y) * static_cast<size_t>(size_pixels) + static_cast<size_t>(x);
        if (is_wall(index)) ++hits;
    }
    return points == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(points);
}

}  // namespace

WallPixels::WallPixels(const Map& map, int32_t ridge_depth, int32_t ridge_reach_pixels)
    : size_(map.size_pixels), scale_(map.scale_pixels_per_mm) {
    if (ridge_depth < 0 || ridge_reach_pixels < 0) {
        throw std::invalid_argument("the ridge's depth and reach must not be negative");
    }
    const size_t n = static_cast<size_t>(size_);
    wall_.assign(n * n, 0);
    for (int32_t y = 0; y < size_; ++y) {
        for (int32_t x = 0; x < size_; ++x) {
            const size_t index = static_cast<size_t>(y) * n + static_cast<size_t>(x);
            const uint16_t value = map.pixels[index];
            if (value < kHitValue) {
                wall_[index] = 1;
            } else if (ridge_depth > 0 && value < kNearlyFree &&
                       is_ridge(map, x, y, ridge_depth, ridge_reach_pixels)) {
                wall_[index] = 1;
            }
        }
    }
}

double obstacle_hits(const WallPixels& walls, const Scan& scan, const Position& pose) {
    return hits_of(walls.size_pixels(), walls.scale_pixels_per_mm(), scan, pose,
                   [&](size_t index) { return walls.wall(index); });
}

double obstacle_hits(const Map& map, const Scan& scan, const Position& pose) {
    return hits_of(map.size_pixels, map.scale_pixels_per_mm, scan, pose,
                   [&](size_t index) { return map.pixels[index] < kHitValue; });
}

}  // namespace tarnwick
