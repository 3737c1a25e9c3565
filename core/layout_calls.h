// The core calls whose arguments differ between the two record layouts, in
// one place: in the macOS layout the laser parameters travel by value to
// scan_init's sizes, scan_update and the search; in the Linux layout they
// live inside the Scan record.
#ifndef TARNWICK_CORE_LAYOUT_CALLS_H
#define TARNWICK_CORE_LAYOUT_CALLS_H

#include "core/brennic.h"

namespace tarnwick {

inline void init_scan(Scan* scan, const Laser& laser, int32_t span) {
#if TARNWICK_MACOS_VARIANT
    scan_init(scan, laser.scan_size, span);
#else
    scan_init(scan, span, laser.scan_size, laser.scan_rate_hz, laser.detection_angle_degrees,
              laser.distance_no_detection_mm, laser.detection_margin, laser.offset_mm);
#endif
}

inline void update_scan(Scan* scan, const Laser& laser, const int32_t* distances_mm, double hole_width_mm,
                        double speed_mm_per_s, double turn_rate_degrees_per_s) {
#if TARNWICK_MACOS_VARIANT
    scan_update(scan, distances_mm, hole_width_mm, speed_mm_per_s, turn_rate_degrees_per_s, laser);
#else
    // The scan holds its own copy, which this laser stands in for during the
    // update: a sweep of fewer beams than the scan was made for (at most
    // those) brings its own geometry.
    const Laser held = scan->laser;
    scan->laser = laser;
    scan_update(scan, distances_mm, hole_width_mm, speed_mm_per_s, turn_rate_degrees_per_s);
    scan->laser = held;
#endif
}

inline Position search_position(Position start, const Laser& laser, const Map* map, const Scan* scan,
                                double deviation_xy_mm, double deviation_theta_degrees, int32_t iteration_limit,
                                Randomizer* randomizer) {
#if TARNWICK_MACOS_VARIANT
    return rmhc_position_search(start, laser, map, scan, deviation_xy_mm, deviation_theta_degrees,
                                iteration_limit, randomizer);
#else
    (void)laser;
    return rmhc_position_search(start, map, scan, deviation_xy_mm, deviation_theta_degrees, iteration_limit,
                                randomizer);
#endif
}

}  // namespace tarnwick

#endif  // TARNWICK_CORE_LAYOUT_CALLS_H
