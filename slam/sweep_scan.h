// One sweep into the core's scan, as every part of the SLAM library reads a
// sweep: its distances on the laser's grid, or, for a sweep that brings its
// own beams (another beam count or start angle), those beams where they
// look, so that no resampling shifts a reading by a fraction of a beam.
#ifndef TARNWICK_SLAM_SWEEP_SCAN_H
#define TARNWICK_SLAM_SWEEP_SCAN_H

#include "core/brennic.h"
#include "io/sweep_log.h"

namespace tarnwick {

// Fills scan (made for laser) from sweep, corrected for the velocities as
// the core corrects any sweep. Throws std::invalid_argument for a sweep
// whose distances are not the laser's beam count.
void scan_sweep(Scan& scan, const Laser& laser, const Sweep& sweep, double hole_width_mm, double speed_mm_per_s,
                double turn_rate_degrees_per_s);

}  // namespace tarnwick

#endif  // TARNWICK_SLAM_SWEEP_SCAN_H
