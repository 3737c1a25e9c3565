// Where a scan match cannot pin the pose: along a bare corridor the map
// scores a pose moved along the walls as well as the pose itself, so the
// search's position along it is a guess, and the front end slips there.
// The curvature of the map's score at the found pose tells that direction;
// odometry, which measures distance along a corridor well, then decides the
// position along it.
#ifndef TARNWICK_SLAM_WEAK_DIRECTION_H
#define TARNWICK_SLAM_WEAK_DIRECTION_H

#include "core/brennic.h"

namespace tarnwick {

struct WeakDirection {
    // The world-frame unit vector along which the score curves least.
    double x = 1.0;
    double y = 0.0;
    // The least curvature over the greatest (0: flat along x, y; 1: as
    // pinned along it as across it); -1 when the score could not be read
    // at every probe or does not curve upwards at all.
    double ratio = -1.0;
};

// From interpolated_score at the pose moved probe_mm along x, y and both
// diagonals, the heading kept.
WeakDirection weak_direction(const Map& map, const Scan& scan, const Position& pose, double probe_mm);

// The pose with its component along the weak direction moved towards the
// prediction's: `weight` of the way where the ratio is 0, not at all from
// max_ratio up (or where the ratio is unknown), linearly between.
Position hold_along_weak(const Position& pose, const Position& predicted, const WeakDirection& weak,
                         double max_ratio, double weight = 1.0);

}  // namespace tarnwick

#endif  // TARNWICK_SLAM_WEAK_DIRECTION_H
