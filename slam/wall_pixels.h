// Which pixels of a fixed map count as wall when the localiser asks how well
// a scan fits (its hits). A wall that a single drive saw is dark. A corridor
// driven many times is drawn by passes a pixel or two apart, each pass's
// beams clearing the others' wall pixels a little, and its walls come out as
// faint grey ridges: lighter than an unexplored pixel, though still the
// darkest line across the corridor. Counted by darkness alone, a scan laid
// exactly right in such a corridor meets almost no wall, and the localiser
// takes the robot for lost where it is not. So a pixel is wall when it is
// clearly dark (below kHitValue), or when it is a ridge: darker by
// ridge_depth than both its neighbours at the same distance (1 to
// ridge_reach_pixels) along a row, a column or a diagonal, and not nearly
// free. Only the hits use this; the core's distance, which the searches
// minimise, reads the map as it is.
#ifndef TARNWICK_SLAM_WALL_PIXELS_H
#define TARNWICK_SLAM_WALL_PIXELS_H

#include <cstdint>
#include <vector>

#include "core/brennic.h"

namespace tarnwick {

inline constexpr uint16_t kHitValue = 24576;      // 3/8 of the pixel range
inline constexpr uint16_t kNearlyFree = 51200;    // a ridge lighter than this is a streak of free space

class WallPixels {
public:
    // ridge_depth in pixel units (0: darkness alone); reach of 0 also
    // means darkness alone.
    WallPixels(const Map& map, int32_t ridge_depth, int32_t ridge_reach_pixels);

    int32_t size_pixels() const { return size_; }
    double scale_pixels_per_mm() const { return scale_; }
    bool wall(size_t index) const { return wall_[index] != 0; }

private:
    int32_t size_ = 0;
    double scale_ = 0.0;
    std::vector<uint8_t> wall_;
};

// The share of the scan's obstacle points, laid at pose, that fall on wall
// pixels, found as the core's distance finds the points' pixels. 0 when the
// scan has no obstacle point.
double obstacle_hits(const WallPixels& walls, const Scan& scan, const Position& pose);
// The same with darkness alone (below kHitValue): clearly obstacle, neither
// free nor unexplored.
double obstacle_hits(const Map& map, const Scan& scan, const Position& pose);

}  // namespace tarnwick

#endif  // TARNWICK_SLAM_WALL_PIXELS_H
