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
    if (fit.explored_points > 0) fit.explored_score = static_cast<int32_t>((sum * 1024) / fit.explored_points);
    return fit;
}

}  // namespace tarnwick
