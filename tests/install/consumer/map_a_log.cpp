// Maps the first sweeps of a log with the SLAM library, then asks the core
// for a map update it cannot make and carries on after the exception.
#include <cstdio>
#include <exception>

#include "core/tarnwick.hpp"
#include "io/sweep_log.h"
#include "slam/slam_loop.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: map_a_log LOG\n");
        return 2;
    }
    const tarnwick::SweepLog log = tarnwick::read_log(argv[1]);
    tarnwick::SlamLoop loop(log.laser, tarnwick::auto_sized(log, {}));
    Position pose{};
    for (size_t i = 0; i < log.sweeps.size() && i < 20; ++i) pose = loop.step(log.sweeps[i]);
    std::printf("pose after 20 sweeps: %.3f %.3f %.3f\n", pose.x_mm, pose.y_mm, pose.theta_degrees);

    tarnwick::core::Map map(64, 6.4);
    tarnwick::core::Scan scan(log.laser, 1);
    scan.update(log.sweeps.front().distances_mm, 600.0, 0.0, 0.0);
    try {
        map.update(scan, Position{3200.0, 3200.0, 0.0}, 50, 0.0);
    } catch (const tarnwick::Error& error) {
        std::printf("caught: %s\n", error.what());
        return error.kind() == tarnwick::ErrorKind::no_error_gradient && loop.on_map(pose) ? 0 : 1;
    }
    std::fprintf(stderr, "map_a_log: hole width 0 did not raise\n");
    return 1;
}
