// The map drawn again from other poses (the back end's optimised ones): each
// sweep goes through the core's own scan_update and map_update, with the
// velocities the loop hands them, so the poses of the loop itself give its
// map to the last bit.
#ifndef TARNWICK_SLAM_MAP_RENDER_H
#define TARNWICK_SLAM_MAP_RENDER_H

#include <vector>

#include "core/brennic.h"
#include "io/sweep_log.h"
#include "slam/slam_loop.h"

namespace tarnwick {

class MapRender {
public:
    MapRender(const Laser& laser, const SlamSettings& settings);
    ~MapRender();
    MapRender(const MapRender&) = delete;
    MapRender& operator=(const MapRender&) = delete;

    // The next sweep of the log, laid at pose; a sweep the loop did not
    // draw (draw false) only moves the velocities on, as in the loop.
    void add(const Sweep& sweep, const Position& pose, bool draw = true);
    const Map& map() const { return map_; }

private:
    Laser laser_;
    SlamSettings settings_;
    Map map_{};
    Scan scan_{};
    bool first_ = true;
    Position previous_odometry_{};
    double previous_timestamp_s_ = 0.0;
};

}  // namespace tarnwick

#endif  // TARNWICK_SLAM_MAP_RENDER_H
