// Sweeps whose beams are not the laser's grid (a scanner that interleaves
// fans at quarter-degree offsets, as the hospital benchmark log's does):
// the scan of such a sweep lays each of its own beams where it looked, and
// on a simulated tour the front end's headings carry no offset between the
// interleaved fans, which the grid's resampling leaves (a reading at a
// depth edge is taken from the nearer beam, a fraction of a beam away).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "core/exact_math.h"
#include "core/layout_calls.h"
#include "io/sweep_log.h"
#include "sim/simulator.h"
#include "sim/world.h"
#include "slam/slam_loop.h"
#include "slam/sweep_scan.h"
#include "temp_dir.h"

namespace tarnwick {
namespace {

using testing::TempDir;

Laser grid_laser(int32_t beams, double fan_degrees) {
    Laser laser{};
    laser.scan_size = beams;
    laser.scan_rate_hz = 75.0;
    laser.detection_angle_degrees = fan_degrees;
    laser.distance_no_detection_mm = 10000.0;
    laser.detection_margin = 0;
    laser.offset_mm = 0.0;
    return laser;
}

struct Points {
    std::vector<double> x_mm;
    std::vector<double> y_mm;
    std::vector<float> obstacle_x_mm;
};

Points points_of(const Scan& scan) {
    Points p;
    p.x_mm.assign(scan.point_x_mm, scan.point_x_mm + scan.point_count);
    p.y_mm.assign(scan.point_y_mm, scan.point_y_mm + scan.point_count);
    p.obstacle_x_mm.assign(scan.obstacle_x_mm, scan.obstacle_x_mm + scan.obstacle_count);
    return p;
}

TEST(ScanSweep, OwnBeamsAreLaidWhereTheyLookAndTheGridOtherwise) {
    const Laser laser = grid_laser(181, 180.0);
    Scan scan{};
    init_scan(&scan, laser, 1);
    Sweep sweep;
    for (int i = 0; i < 181; ++i) sweep.distances_mm.push_back(3000 + 10 * i);

    // Without own beams: the core's scan of the grid, to the bit.
    Scan reference{};
    init_scan(&reference, laser, 1);
    update_scan(&reference, laser, sweep.distances_mm.data(), 600.0, 200.0, 10.0);
    scan_sweep(scan, laser, sweep, 600.0, 200.0, 10.0);
    const Points grid = points_of(reference);
    EXPECT_EQ(points_of(scan).x_mm, grid.x_mm);
    EXPECT_EQ(points_of(scan).y_mm, grid.y_mm);
    EXPECT_EQ(points_of(scan).obstacle_x_mm, grid.obstacle_x_mm);

    // Own beams, 180 a degree apart from start: beam i at start + i degrees
    // and its own distance (beam 0 is never read, as on the grid).
    const struct {
        const char* name;
        double start_degrees;
    } fans[] = {{"a quarter degree right", -89.75}, {"centred", -89.5}, {"a quarter degree left", -89.25}};
    for (const auto& fan : fans) {
        SCOPED_TRACE(fan.name);
        OwnBeams own;
        own.step_degrees = 1.0;
        own.centre_degrees = fan.start_degrees + 89.5;
        for (int i = 0; i < 180; ++i) own.distances_mm.push_back(i % 7 == 3 ? 0 : 2000 + 5 * i);
        sweep.own_beams = own;
        scan_sweep(scan, laser, sweep, 600.0, 0.0, 0.0);
        ASSERT_EQ(scan.point_count, 179);
        int32_t obstacles = 0;
        for (int32_t k = 0; k < scan.point_count; ++k) {
            const int beam = k + 1;
            const double bearing = std::atan2(scan.point_y_mm[k], scan.point_x_mm[k]) * 180.0 / exact::kPi;
            EXPECT_NEAR(bearing, fan.start_degrees + beam, 1e-9) << "beam " << beam;
            const double range = own.distances_mm[static_cast<size_t>(beam)] == 0
                                     ? laser.distance_no_detection_mm
                                     : own.distances_mm[static_cast<size_t>(beam)];
            EXPECT_NEAR(std::hypot(scan.point_x_mm[k], scan.point_y_mm[k]), range, 1e-6) << "beam " << beam;
            if (scan.point_value[k] == OBSTACLE_VALUE) {
                EXPECT_EQ(scan.obstacle_x_mm[obstacles], static_cast<float>(scan.point_x_mm[k]));
                ++obstacles;
            }
        }
        EXPECT_EQ(scan.obstacle_count, obstacles);
        EXPECT_GT(obstacles, 150);
    }

    // Own beams the scan has no room for, or no fan at all: the grid's.
    const struct {
        const char* name;
        size_t beams;
        double step_degrees;
    } refused[] = {{"more beams than the grid", 200, 0.9}, {"no step", 180, 0.0}, {"a fan past a turn", 180, 3.0}};
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        OwnBeams own;
        own.step_degrees = r.step_degrees;
        own.distances_mm.assign(r.beams, 1500);
        sweep.own_beams = own;
        scan_sweep(scan, laser, sweep, 600.0, 200.0, 10.0);
        EXPECT_EQ(points_of(scan).x_mm, grid.x_mm);
    }

    sweep.distances_mm.pop_back();
    EXPECT_THROW(scan_sweep(scan, laser, sweep, 600.0, 0.0, 0.0), std::invalid_argument);
    scan_free(&reference);
    scan_free(&scan);
}

// One ROBOTLASER1 line: the laser's pose, ranges in metres (no echo beyond
// the 30 m maximum range).
std::string robotlaser_line(double start_degrees, const std::vector<double>& ranges_m, const Position& laser_pose,
                            double t) {
    const double to_radians = exact::kPi / 180.0;
    std::ostringstream line;
    line << std::setprecision(17) << "ROBOTLASER1 0 " << start_degrees * to_radians << ' '
         << (ranges_m.size() - 1) * to_radians << ' ' << to_radians << " 30.0 0.01 0 " << ranges_m.size();
    for (const double r : ranges_m) line << ' ' << r;
    const double x = laser_pose.x_mm / 1000.0, y = laser_pose.y_mm / 1000.0;
    const double theta = laser_pose.theta_degrees * to_radians;
    line << " 0 " << x << ' ' << y << ' ' << theta << ' ' << x << ' ' << y << ' ' << theta << " 0 0 0 0 0 " << t
         << " host " << t << "\n";
    return line.str();
}

TEST(SlamOwnBeams, InterleavedFansCarryNoHeadingOffsetBetweenThem) {
    // The simulator's tour and drifting odometry; the sweeps are cast anew
    // from each true pose in four interleaved fans a degree apart: 181
    // beams from -90 degrees, then 180 from -89.75, -89.5 and -89.25, in
    // turn.
    SimulatorSettings settings;
    settings.seed = 5;
    settings.beams = 181;
    settings.angle_degrees = 180.0;
    settings.rate_hz = 75.0;
    settings.log_every = 15;
    settings.offset_mm = 0.0;
    const World world = World::built_in();
    const Simulation sim = simulate(world, built_in_path(), settings);
    const double starts[] = {-90.0, -89.75, -89.5, -89.25};
    std::string text;
    for (size_t i = 0; i < sim.sweeps.size(); ++i) {
        const Position& truth = sim.truth[i].pose;
        const int type = static_cast<int>(i % 4);
        const int beams = type == 0 ? 181 : 180;
        std::vector<double> ranges_m;
        for (int b = 0; b < beams; ++b) {
            const double bearing = exact::radians(truth.theta_degrees + starts[type] + b);
            const double r = world.cast_ray(truth.x_mm, truth.y_mm, bearing, 30000.0);
            ranges_m.push_back(r > 30000.0 ? 30.0 : std::round(r) / 1000.0);
        }
        const Position& odometry = sim.sweeps[i].base_odometry;
        text += robotlaser_line(starts[type], ranges_m, odometry, sim.sweeps[i].timestamp_s);
    }
    TempDir dir;
    const SweepLog log = read_log(dir.write("interleaved.clf", text));
    ASSERT_EQ(log.sweeps.size(), sim.sweeps.size());
    ASSERT_EQ(log.laser.scan_size, 181);

    // The mean heading error of each fan, less that of the 181-beam fan.
    auto spread_of_fans = [&](bool own_beams) {
        SlamLoop loop(log.laser, SlamSettings{});
        double sum[4] = {0.0, 0.0, 0.0, 0.0};
        int count[4] = {0, 0, 0, 0};
        for (size_t i = 0; i < log.sweeps.size(); ++i) {
            Sweep sweep = log.sweeps[i];
            if (!own_beams) sweep.own_beams.reset();
            const Position pose = loop.step(sweep);
            // Both start heading east, so headings compare as they are.
            const double error = std::remainder(pose.theta_degrees - sim.truth[i].pose.theta_degrees, 360.0);
            sum[i % 4] += error;
            ++count[i % 4];
        }
        double lowest = 0.0, highest = 0.0;
        for (int t = 1; t < 4; ++t) {
            const double offset = sum[t] / count[t] - sum[0] / count[0];
            lowest = std::min(lowest, offset);
            highest = std::max(highest, offset);
        }
        return highest - lowest;
    };
    const double own = spread_of_fans(true);
    const double resampled = spread_of_fans(false);
    // Measured: 0.0015 and 0.18 degrees.
    EXPECT_LT(own, 0.02) << "resampled " << resampled;
    EXPECT_GT(resampled, 0.1) << "own " << own;
}

}  // namespace
}  // namespace tarnwick
