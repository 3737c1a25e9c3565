// A second opinion on a match: the correlative score only asks whether the
// scan's points land on the submap's walls, so a scan slid along a corridor
// or into a look-alike place can score well. The submap also knows where
// it saw free space (along every ray of its keyframes), and the scan knows
// where it sees free space itself. A true match contradicts neither: few
// scan points fall where the submap saw free space away from any wall, and
// few scan rays pass through the submap's walls; and the robot itself
// stands where the submap saw free space.
#ifndef TARNWICK_SLAM_FREE_SPACE_CHECK_H
#define TARNWICK_SLAM_FREE_SPACE_CHECK_H

#include <cstdint>
#include <vector>

#include "core/brennic.h"
#include "slam/correlative_matcher.h"
#include "slam/pose_graph.h"

namespace tarnwick {

// Points seen from one place: the sensor's origin and the points, in one
// frame.
struct RaySet {
    Point2D origin;
    std::vector<Point2D> points;
};

class FreeSpaceGrid {
public:
    // On the cells of `occupancy`, the cells that the rays cross short of
    // their end points (by `stop_short_m`) and within `range_m` of their
    // origin: far points carry the front end's small heading errors too far
    // to judge by.
    FreeSpaceGrid(const ProbabilityGrid& occupancy, const std::vector<RaySet>& rays, double stop_short_m,
                  double range_m);
    bool free(int32_t column, int32_t row) const;

private:
    int32_t width_;
    int32_t height_;
    std::vector<uint8_t> cells_;
};

// True when the submap saw free space at the point or a cell next to it:
// where a robot that comes back to a place must stand.
bool seen_free(const ProbabilityGrid& occupancy, const FreeSpaceGrid& free, const Point2D& point);

// The share, 0..1, of the scan's points within range_m that fail a check
// when laid at pose: the point where the submap saw free space far from any
// wall, or its ray crossing a wall of the submap.
double free_space_conflict(const ProbabilityGrid& occupancy, const FreeSpaceGrid& free, const RaySet& scan,
                           const Pose2D& pose, double stop_short_m, double range_m);

// The same question on a stored map of the core's kind (free space light,
// walls dark, unexplored half-way grey), for a scan laid at pose: the share
// of every stride-th obstacle point of the scan (0 when it has none) whose
// beam passes through a wall of the map into free space beyond it, short of
// the point by stop_short_mm (the map draws a wall as wide as the hole
// width), or that ends in free space with free space all round it and
// beyond_mm farther along its beam. A wall is darker than wall_value; free
// space is at least free_value. Unlike the share of points on walls, it
// tells a scan laid over a look-alike place that the map contradicts from
// one laid where the map is merely vague (points on unexplored or blurred
// walls). The look beyond is for the walls a map draws with no dark pixel
// at all: one that the beams of a corridor graze, pass after pass, fades
// into a slope from free space to unexplored space, and the points on it
// end in light pixels with unexplored space just behind them, where a point
// of a look-alike place ends in the middle of a room.
double map_free_space_conflicts(const Map& map, const Scan& scan, const Position& pose, int32_t stride,
                                double stop_short_mm, double beyond_mm, uint16_t wall_value, uint16_t free_value);

}  // namespace tarnwick

#endif  // TARNWICK_SLAM_FREE_SPACE_CHECK_H
