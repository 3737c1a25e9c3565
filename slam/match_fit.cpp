/*
 * Scores a scan laid at a pose against the map in two ways. match_fit rounds each obstacle point
 * to one pixel and averages those far from the unexplored value; InterpolatedScore blends four
 * pixels per point, and keeps the rotated points between calls so that poses sharing a heading
 * cost only a translation. Both skip points that fall off the map and multiply the mean by 1024.
 */
#include "slam/match_fit.h"

#include <cmath>
#include <cstdlib>

#include "core/exact_math.h"

namespace tarnwick {

namespace {
constexpr int32_t kSure = 16384;  // a quarter of the pixel range away from unexplored
}  // namespace

MatchFit match_fit(const Map& map, const Scan& scan, const Position& pose) {
    const double theta = exact::radians(pose.theta_degrees);
    const double k = map.scale_pixels_per_mm;
    // The scale is folded into the sine and cosine, so one multiplication both turns a point and
    // takes it from millimetres to pixels.
    const double kc = k * std::cos(theta), ks = k * std::sin(theta);
    const double kx = k * pose.x_mm, ky = k * pose.y_mm;
    const double size = map.size_pixels;
    MatchFit fit;
    int64_t sum = 0;
    for (int32_t j = 0; j < scan.point_count; ++j) {
        if (scan.point_value[j] != OBSTACLE_VALUE) continue;
        const double px = scan.point_x_mm[j], py = scan.point_y_mm[j];
        const double column = exact::half_up(((px * kc) + kx) - (py * ks));
        const double row = exact::half_up(((px * ks) + ky) + (py * kc));
        // Tested while still floating point, before the casts to size_t; written as a negation so
        // that a NaN coordinate is skipped too.
        if (!(column >= 0.0 && column < size && row >= 0.0 && row < size)) continue;
        ++fit.map_points;
        const uint16_t pixel =
            map.pixels[static_cast<size_t>(row) * static_cast<size_t>(map.size_pixels) + static_cast<size_t>(column)];
        // Only pixels the map is sure of: a few blends move a pixel off
        // the unexplored value without saying much.
        if (std::abs(int32_t{pixel} - int32_t{UNEXPLORED_VALUE}) < kSure) continue;
        sum += pixel;
        ++fit.explored_points;
    }
    // Multiplied before the division to keep the fraction of the mean, in 64 bits because the sum
    // grows with the points. The result fits 32 bits: at most 65535 x 1024 = 67107840.
    if (fit.explored_points > 0) fit.explored_score = static_cast<int32_t>((sum * 1024) / fit.explored_points);
    return fit;
}

double interpolated_score(const Map& map, const Scan& scan, const Position& pose) {
    return InterpolatedScore(map, scan)(pose);
}

// The obstacle points are copied, but the map is held by reference: it must outlive this object,
// and each call reads its pixels as they are then.
InterpolatedScore::InterpolatedScore(const Map& map, const Scan& scan) : map_(map) {
    for (int32_t j = 0; j < scan.point_count; ++j) {
        if (scan.point_value[j] != OBSTACLE_VALUE) continue;
        x_mm_.push_back(scan.point_x_mm[j]);
        y_mm_.push_back(scan.point_y_mm[j]);
    }
}

double InterpolatedScore::operator()(const Position& pose) {
    const double k = map_.scale_pixels_per_mm;
    // The flag is needed because the stored heading starts at 0, so a first pose at heading 0
    // would otherwise pass for one already turned. The comparison is exact: the slightest change
    // of heading turns the points again.
    if (!turned_ || pose.theta_degrees != theta_degrees_) {
        const double theta = exact::radians(pose.theta_degrees);
        const double kc = k * std::cos(theta), ks = k * std::sin(theta);
        const size_t n = x_mm_.size();
        xc_.resize(n), ys_.resize(n), xs_.resize(n), yc_.resize(n);
        for (size_t j = 0; j < n; ++j) {
            xc_[j] = x_mm_[j] * kc;
            ys_[j] = y_mm_[j] * ks;
            xs_[j] = x_mm_[j] * ks;
            yc_[j] = y_mm_[j] * kc;
        }
        theta_degrees_ = pose.theta_degrees;
        turned_ = true;
    }
    const double kx = k * pose.x_mm, ky = k * pose.y_mm;
    // Pixel c covers [c - 0.5, c + 0.5) (the core rounds half up), so its
    // value sits at c; a point between pixels c and c + 1 blends them.
    const double last = map_.size_pixels - 1;
    const size_t side = static_cast<size_t>(map_.size_pixels);
    const uint16_t* pixels = map_.pixels;
    double sum = 0.0;
    int32_t points = 0;
    for (size_t j = 0; j < xc_.size(); ++j) {
        // The terms are added in the same order as in match_fit, but not rounded, since the
        // fraction sets the blend.
        const double column = (xc_[j] + kx) - ys_[j];
        const double row = (xs_[j] + ky) + yc_[j];
        // Strictly below the last pixel, because column + 1 and row + 1 are read as well: on a map
        // 100 pixels wide, 98.9 blends pixels 98 and 99, while 99.0 is skipped.
        if (!(column >= 0.0 && column < last && row >= 0.0 && row < last)) continue;
        // Both are not negative here: truncation is the floor, without a call.
        const size_t c0 = static_cast<size_t>(column), r0 = static_cast<size_t>(row);
        // At column 10.25 and row 20.5 the fractions are 0.25 and 0.5, so pixel (10, 20) weighs
        // 0.75 x 0.5 = 0.375 and its right neighbour 0.125; the four weights add up to 1.
        const double fc = column - static_cast<double>(c0), fr = row - static_cast<double>(r0);
        const size_t at = r0 * side + c0;
        const double top = (pixels[at] * (1.0 - fc)) + (pixels[at + 1] * fc);
        const double bottom = (pixels[at + side] * (1.0 - fc)) + (pixels[at + side + 1] * fc);
        sum += (top * (1.0 - fr)) + (bottom * fr);
        ++points;
    }
    // Pixels are unsigned, so a real score is never negative and -1 cannot be mistaken for one.
    return points > 0 ? (sum * 1024.0) / points : -1.0;
}

}  // namespace tarnwick
