// A simulated drive as the log readers hand it to the SLAM loop and the
// localiser: each sweep carries the laser's pose by odometry.
#ifndef TARNWICK_TESTS_SUPPORT_SIMULATED_LOG_H
#define TARNWICK_TESTS_SUPPORT_SIMULATED_LOG_H

#include "io/plain_log.h"
#include "io/sweep_log.h"
#include "sim/simulator.h"

namespace tarnwick_test {

inline tarnwick::Sweep sweep_of(const tarnwick::PlainSweep& s, const Laser& laser) {
    tarnwick::Sweep sweep;
    sweep.timestamp_s = s.timestamp_s;
    sweep.odometry = tarnwick::laser_pose_from_base(s.base_odometry.x_mm, s.base_odometry.y_mm,
                                                    s.base_odometry.theta_degrees, laser.offset_mm);
    sweep.distances_mm = s.distances_mm;
    return sweep;
}

inline tarnwick::SweepLog sweep_log_of(const tarnwick::Simulation& sim) {
    tarnwick::SweepLog log;
    log.laser = sim.laser;
    for (const tarnwick::PlainSweep& s : sim.sweeps) log.sweeps.push_back(sweep_of(s, sim.laser));
    return log;
}

}  // namespace tarnwick_test

#endif  // TARNWICK_TESTS_SUPPORT_SIMULATED_LOG_H
