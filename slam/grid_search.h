// A deterministic search for a sweep's pose near a prediction: every pose of
// a small grid in x, y and heading around the start is scored with the
// core's distance_scan_to_map, then a finer grid around the best, and so
// on. It needs no random numbers, so the pose it finds does not depend on
// the seed; the loop refines it with the core's hill climb afterwards.
// Ties keep the pose nearer the start (the grid is walked outward from it).
#ifndef TARNWICK_SLAM_GRID_SEARCH_H
#define TARNWICK_SLAM_GRID_SEARCH_H

#include <cstdint>

#include "core/brennic.h"

namespace tarnwick {

struct GridSearchSettings {
    double half_width_mm = 150.0;      // the first grid reaches this far in x and y
    double half_turn_degrees = 4.0;    // and this far in heading
    int32_t steps = 3;                 // grid points on each side of the centre, per axis
    int32_t levels = 3;                // each level a grid `steps` times finer around the best
    // A motion prior: a candidate costs its score plus prior_weight times its
    // squared distance from the start in units of prior_xy_mm and
    // prior_degrees (0: the score alone); along the start's heading in units
    // of prior_along_mm instead, when that is set (0: prior_xy_mm).
    double prior_weight = 0.0;
    double prior_xy_mm = 50.0;
    double prior_degrees = 1.0;
    double prior_along_mm = 0.0;
};

// A pose's cost under the prior of the settings, around start.
double prior_cost(const Position& pose, double score, const Position& start, const GridSearchSettings& settings);

struct GridMatch {
    Position pose{};
    int32_t score = -1;  // distance_scan_to_map at pose; -1 when no point falls on the map
    double cost = 0.0;   // the score with the prior (prior_cost)
};

GridMatch grid_search(const Map& map, const Scan& scan, const Position& start, const GridSearchSettings& settings);

// The same walk from a pose already found, scored below the pixel
// (interpolated_score in slam/match_fit.h) with the prior around the
// prediction: the pose between pixels that the core's whole-pixel score
// cannot tell apart. The match's score is the core's at the pose chosen,
// its cost the interpolated one with the prior; the pose is kept when no
// grid pose scores.
GridMatch subpixel_search(const Map& map, const Scan& scan, const Position& pose, const Position& predicted,
                          const GridSearchSettings& settings);

}  // namespace tarnwick

#endif  // TARNWICK_SLAM_GRID_SEARCH_H
