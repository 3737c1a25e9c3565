/*
 * Looks for the pose where a scan fits a map best by trying whole grids of poses, coarse to fine,
 * and keeping the cheapest. Both public searches run the same walk and differ in how a pose is
 * scored and where the prior is centred. The walk turns each score into a cost through prior_cost,
 * recentres on the cheapest pose after a level and then shrinks its steps. A negative score marks
 * a pose that cannot be used.
 */
#include "slam/grid_search.h"

#include <cmath>
#include <vector>

#include "core/exact_math.h"
#include "slam/match_fit.h"

namespace tarnwick {

namespace {

// -steps..steps ordered by distance from 0 (0, -1, 1, -2, 2, ...), so the
// first of equal scores found is the one nearest the centre.
std::vector<int32_t> outward(int32_t steps) {
    std::vector<int32_t> order{0};
    for (int32_t i = 1; i <= steps; ++i) {
        order.push_back(-i);
        order.push_back(i);
    }
    return order;
}

struct Walked {
    Position pose;
    double score;  // negative: no pose scored
    double cost;
};

// The grids of the settings from `centre`, each level around the best so
// far, every pose scored by score(pose) (negative: not on the map) and
// costed with the prior around prior_centre.
template <typename Score>
Walked walk(const Position& centre, const Position& prior_centre, const GridSearchSettings& settings, Score&& score) {
    const double centre_score = score(centre);
    Walked best{centre, centre_score, prior_cost(centre, centre_score, prior_centre, settings)};
    // At least one step, since the widths below are divided by it. The defaults give 150 / 3 = 50
    // mm and 4 / 3 = 1.33 degrees.
    const int32_t steps = settings.steps < 1 ? 1 : settings.steps;
    const std::vector<int32_t> order = outward(steps);
    double step_mm = settings.half_width_mm / steps;
    double step_degrees = settings.half_turn_degrees / steps;
    for (int32_t level = 0; level < settings.levels; ++level) {
        // A copy, because best changes while the level runs and the grid must stay put.
        const Position around = best.pose;
        for (const int32_t t : order) {
            for (const int32_t i : order) {
                for (const int32_t j : order) {
                    if (t == 0 && i == 0 && j == 0) continue;  // scored already
                    const Position pose{around.x_mm + (i * step_mm), around.y_mm + (j * step_mm),
                                        around.theta_degrees + (t * step_degrees)};
                    const double s = score(pose);
                    if (s < 0.0) continue;
                    const double cost = prior_cost(pose, s, prior_centre, settings);
                    // While best has a negative score its cost means nothing, so the first scored
                    // pose replaces it whatever it costs.
                    if (best.score < 0.0 || cost < best.cost) best = Walked{pose, s, cost};
                }
            }
        }
        // The next grid reaches one old step each way: with the defaults 3 * 16.67 = 50 mm on the
        // second level.
        step_mm /= steps;
        step_degrees /= steps;
    }
    return best;
}

}  // namespace

double prior_cost(const Position& pose, double score, const Position& start, const GridSearchSettings& settings) {
    // Written so that a NaN weight also gives the bare score, before the divisions below.
    if (!(settings.prior_weight > 0.0)) return score;
    double dx = (pose.x_mm - start.x_mm) / settings.prior_xy_mm;
    double dy = (pose.y_mm - start.y_mm) / settings.prior_xy_mm;
    if (settings.prior_along_mm > 0.0) {
        // Along the start's heading and across it.
        const double heading = exact::radians(start.theta_degrees);
        const double c = std::cos(heading);
        const double s = std::sin(heading);
        const double ex = pose.x_mm - start.x_mm;
        const double ey = pose.y_mm - start.y_mm;
        // A start heading of 90 degrees gives c = 0 and s = 1, so an offset of 100 mm in y is all
        // along and none across.
        dx = ((c * ex) + (s * ey)) / settings.prior_along_mm;
        dy = ((-s * ex) + (c * ey)) / settings.prior_xy_mm;
    }
    const double dt = (pose.theta_degrees - start.theta_degrees) / settings.prior_degrees;
    return score + (settings.prior_weight * ((dx * dx) + (dy * dy) + (dt * dt)));
}

GridMatch grid_search(const Map& map, const Scan& scan, const Position& start, const GridSearchSettings& settings) {
    const Walked best = walk(start, start, settings, [&](const Position& pose) {
        return static_cast<double>(distance_scan_to_map(&map, &scan, pose));
    });
    return GridMatch{best.pose, static_cast<int32_t>(best.score), best.cost};
}

GridMatch subpixel_search(const Map& map, const Scan& scan, const Position& pose, const Position& predicted,
                          const GridSearchSettings& settings) {
    InterpolatedScore score(map, scan);
    const Walked best = walk(pose, predicted, settings, score);
    // best.cost would rest on a negative score here, so the cost is given as 0.
    if (best.score < 0.0) return GridMatch{pose, distance_scan_to_map(&map, &scan, pose), 0.0};
    return GridMatch{best.pose, distance_scan_to_map(&map, &scan, best.pose), best.cost};
}

}  // namespace tarnwick
