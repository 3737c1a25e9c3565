// A robot driving a tour of waypoints through a floor plan, with a rotating
// laser that samples its beams over the sweep (so the robot moves during a
// sweep, as real scanners see it) and odometry that drifts: scale errors,
// a heading drift per metre and random noise. Deterministic for a seed.
#ifndef TARNWICK_SIM_SIMULATOR_H
#define TARNWICK_SIM_SIMULATOR_H

#include <cstdint>
#include <vector>

#include "io/plain_log.h"
#include "io/trajectory_csv.h"
#include "sim/world.h"

namespace tarnwick {

struct SimulatorSettings {
    uint64_t seed = 1;
    // The laser.
    int32_t beams = 360;
    double angle_degrees = 270.0;
    double rate_hz = 10.0;           // sweeps per second
    double range_mm = 10000.0;       // farther obstacles give no echo
    double noise_mm = 15.0;          // standard deviation of a reading
    double dropout = 0.01;           // chance that a beam returns no echo
    double offset_mm = 150.0;        // laser ahead of the robot base
    int32_t log_every = 4;           // one sweep logged out of so many
    // The robot.
    double speed_mm_per_s = 450.0;
    double turn_rate_degrees_per_s = 45.0;  // the largest
    // The odometry's errors.
    double distance_scale_error = 0.01;         // relative, systematic
    double turn_scale_error = 0.03;             // relative, systematic
    double heading_drift_degrees_per_m = 0.5;   // systematic
    double distance_noise_mm_per_sqrt_m = 10.0;
    double heading_noise_degrees_per_sqrt_m = 0.3;
};

struct Simulation {
    Laser laser{};
    std::vector<PlainSweep> sweeps;  // the base's odometry and the readings
    std::vector<TimedPose> truth;    // the laser's true pose at each sweep's start
};

// Throws std::invalid_argument for settings outside their sense (no beams,
// rates that are not positive, a tour that starts inside a wall).
Simulation simulate(const World& world, const std::vector<Waypoint>& path, const SimulatorSettings& settings);

}  // namespace tarnwick

#endif  // TARNWICK_SIM_SIMULATOR_H
