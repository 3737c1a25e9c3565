/*
 * Rebuilds a map from logged sweeps: each add refills the one scan buffer set up by the
 * constructor and lays it into the map. Sweeps must come in log order, since velocities are taken
 * from the difference to the sweep before.
 */
#include "slam/map_render.h"

#include "core/layout_calls.h"
#include "slam/sweep_scan.h"

namespace tarnwick {

MapRender::MapRender(const Laser& laser, const SlamSettings& settings) : laser_(laser), settings_(settings) {
    check_settings(settings, laser);
    map_init(&map_, settings.map_size_pixels, settings.map_size_meters);
    init_scan(&scan_, laser_, settings.span);
}

MapRender::~MapRender() {
    scan_free(&scan_);
    map_free(&map_);
}

void MapRender::add(const Sweep& sweep, const Position& pose, bool draw) {
    // The same increment and velocities as SlamLoop::step.
    const OdometryStep increment =
        first_ ? OdometryStep{0.0, 0.0, 0.0} : odometry_step(previous_odometry_, sweep.odometry);
    const double dt_s = first_ ? 0.0 : sweep.timestamp_s - previous_timestamp_s_;
    const Velocities velocities = sweep_velocities(sweep, increment, dt_s);
    scan_sweep(scan_, laser_, sweep, settings_.hole_width_mm, velocities.speed_mm_per_s,
               velocities.turn_rate_degrees_per_s);
    // An undrawn sweep still updates the fields below, so the next increment spans one sweep.
    if (draw) map_update(&map_, &scan_, pose, settings_.quality, settings_.hole_width_mm);
    first_ = false;
    previous_odometry_ = sweep.odometry;
    previous_timestamp_s_ = sweep.timestamp_s;
}

}  // namespace tarnwick
