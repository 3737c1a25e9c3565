// How well a scan laid at a pose fits the part of the map already explored:
// the judgement behind the loop's guards. distance_scan_to_map averages
// over every obstacle point, so a sweep that looks into a new room scores
// poorly (its points fall on unexplored pixels) although it matches; here
// the unexplored pixels are left out and counted apart.
#ifndef TARNWICK_SLAM_MATCH_FIT_H
#define TARNWICK_SLAM_MATCH_FIT_H

#include <cstdint>
#include <vector>

#include "core/brennic.h"

namespace tarnwick {

struct MatchFit {
    // The mean pixel under the obstacle points on explored pixels (ones at
    // least a quarter of the pixel range from the unexplored value: the map
    // is sure of them), times 1024 (the scale of distance_scan_to_map); -1
    // when there are none.
    int32_t explored_score = -1;
    int32_t explored_points = 0;  // obstacle points on explored pixels
    int32_t map_points = 0;       // obstacle points on the map at all
};

// The points go to pixels as in distance_scan_to_map (rotate, translate,
// scale, round half up).
MatchFit match_fit(const Map& map, const Scan& scan, const Position& pose);

// The mean map value under the scan's obstacle points laid at pose, each
// read between its four nearest pixels (bilinear), times 1024: the scale of
// distance_scan_to_map, but changing smoothly with the pose below a pixel.
// -1 when no obstacle point has its four pixels on the map.
double interpolated_score(const Map& map, const Scan& scan, const Position& pose);

// interpolated_score for many poses of one scan, to the same bits: the
// obstacle points gathered once and turned once per heading (a grid walks
// many positions at each heading).
class InterpolatedScore {
public:
    InterpolatedScore(const Map& map, const Scan& scan);
    double operator()(const Position& pose);

private:
    const Map& map_;
    std::vector<double> x_mm_, y_mm_;            // the obstacle points
    double theta_degrees_ = 0.0;                 // the heading turned for
    bool turned_ = false;
    std::vector<double> xc_, ys_, xs_, yc_;      // k x cos, k y sin, k x sin, k y cos
};

}  // namespace tarnwick

#endif  // TARNWICK_SLAM_MATCH_FIT_H
