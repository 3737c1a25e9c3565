#include "slam/grid_search.h"

#include <vector>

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

}  // namespace

double prior_cost(const Position& pose, int32_t score, const Position& start, const GridSearchSettings& settings) {
    if (!(settings.prior_weight > 0.0)) return score;
    const double dx = (pose.x_mm - start.x_mm) / settings.prior_xy_mm;
    const double dy = (pose.y_mm - start.y_mm) / settings.prior_xy_mm;
    const double dt = (pose.theta_degrees - start.theta_degrees) / settings.prior_degrees;
    return score + (settings.prior_weight * ((dx * dx) + (dy * dy) + (dt * dt)));
}

GridMatch grid_search(const Map& map, const Scan& scan, const Position& start, const GridSearchSettings& settings) {
    const int32_t start_score = distance_scan_to_map(&map, &scan, start);
    GridMatch best{start, start_score, prior_cost(start, start_score, start, settings)};
    const int32_t steps = settings.steps < 1 ? 1 : settings.steps;
    const std::vector<int32_t> order = outward(steps);
    double step_mm = settings.half_width_mm / steps;
    double step_degrees = settings.half_turn_degrees / steps;
    for (int32_t level = 0; level < settings.levels; ++level) {
        const Position centre = best.pose;
        for (const int32_t t : order) {
            for (const int32_t i : order) {
                for (const int32_t j : order) {
                    if (t == 0 && i == 0 && j == 0) continue;  // scored already
                    const Position pose{centre.x_mm + (i * step_mm), centre.y_mm + (j * step_mm),
                                        centre.theta_degrees + (t * step_degrees)};
                    const int32_t score = distance_scan_to_map(&map, &scan, pose);
                    if (score < 0) continue;
                    const double cost = prior_cost(pose, score, start, settings);
                    if (best.score < 0 || cost < best.cost) best = GridMatch{pose, score, cost};
                }
            }
        }
        step_mm /= steps;
        step_degrees /= steps;
    }
    return best;
}

}  // namespace tarnwick
