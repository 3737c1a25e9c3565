// The simulator: the ray cast on a tiny world, determinism for a seed, and
// a noise-free run whose log agrees with its truth.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "core/exact_math.h"
#include "io/plain_log.h"
#include "sim/simulator.h"
#include "slam/slam_loop.h"
#include "sim/world.h"

namespace tarnwick {
namespace {

using tarnwick::exact::radians;

// A 1 m square room of 10 mm cells, walls 100 mm thick.
World square_room() {
    World world(100, 100, 10.0);
    world.fill(0, 0, 999, 99);
    world.fill(0, 900, 999, 999);
    world.fill(0, 0, 99, 999);
    world.fill(900, 0, 999, 999);
    return world;
}

TEST(World, RaysEndAtTheFirstWallCellBoundary) {
    const World room = square_room();
    const struct {
        double x, y, degrees, expected;
    } rays[] = {
        {500, 500, 0, 400},   {500, 500, 90, 400},  {500, 500, 180, 400},
        {500, 500, 270, 400}, {500, 500, 45, 400 * std::sqrt(2.0)},
        {305, 500, 180, 205}, {500, 500, 30, 400 / std::cos(tarnwick::exact::kPi / 6)},
        {95, 500, 0, 0},  // inside a wall
    };
    for (const auto& r : rays) {
        SCOPED_TRACE(r.degrees);
        EXPECT_NEAR(room.cast_ray(r.x, r.y, radians(r.degrees), 10000.0), r.expected, 1e-9);
    }
    // Nothing within range: the ray stops beyond it.
    EXPECT_GT(room.cast_ray(500, 500, 0.0, 300.0), 300.0);
    EXPECT_TRUE(room.occupied(950, 500));
    EXPECT_FALSE(room.occupied(500, 500));
}

SimulatorSettings short_tour() {
    SimulatorSettings settings;
    settings.beams = 90;
    settings.log_every = 2;
    return settings;
}

// Down the corridor, then a turn to its right-hand wall.
const std::vector<Waypoint> kCorridorTour = {{8500, 7000}, {11500, 7000}, {11500, 6500}};

TEST(Simulator, TheSameSeedGivesTheSameLogAndAnotherSeedAnother) {
    const World world = World::built_in();
    SimulatorSettings settings = short_tour();
    settings.seed = 7;
    const Simulation a = simulate(world, kCorridorTour, settings);
    const Simulation b = simulate(world, kCorridorTour, settings);
    ASSERT_GT(a.sweeps.size(), 20u);
    std::ostringstream log_a, log_b;
    write_plain_log(log_a, a.laser, a.sweeps);
    write_plain_log(log_b, b.laser, b.sweeps);
    EXPECT_EQ(log_a.str(), log_b.str());
    ASSERT_EQ(a.truth.size(), b.truth.size());
    for (size_t i = 0; i < a.truth.size(); ++i) {
        EXPECT_EQ(a.truth[i].pose.x_mm, b.truth[i].pose.x_mm);
        EXPECT_EQ(a.truth[i].pose.theta_degrees, b.truth[i].pose.theta_degrees);
    }
    settings.seed = 8;
    const Simulation c = simulate(world, kCorridorTour, settings);
    std::ostringstream log_c;
    write_plain_log(log_c, c.laser, c.sweeps);
    EXPECT_NE(log_a.str(), log_c.str());
    // The truth does not depend on the noise.
    EXPECT_EQ(a.truth.back().pose.x_mm, c.truth.back().pose.x_mm);
}

TEST(Simulator, WithoutNoiseTheLogAgreesWithTheTruth) {
    SimulatorSettings settings = short_tour();
    settings.noise_mm = 0.0;
    settings.dropout = 0.0;
    settings.distance_scale_error = 0.0;
    settings.turn_scale_error = 0.0;
    settings.heading_drift_degrees_per_m = 0.0;
    settings.distance_noise_mm_per_sqrt_m = 0.0;
    settings.heading_noise_degrees_per_sqrt_m = 0.0;
    const World world = World::built_in();
    const Simulation sim = simulate(world, kCorridorTour, settings);
    EXPECT_EQ(sim.laser.scan_size, 90);
    EXPECT_EQ(sim.laser.offset_mm, 150.0);
    EXPECT_EQ(sim.laser.distance_no_detection_mm, 10000.0);
    ASSERT_EQ(sim.sweeps.size(), sim.truth.size());
    // The laser's odometry moves as the true laser does, sweep to sweep.
    for (size_t i = 1; i < sim.sweeps.size(); ++i) {
        const auto laser = [&](size_t k) {
            const Position& b = sim.sweeps[k].base_odometry;
            const double th = radians(b.theta_degrees);
            return Position{b.x_mm + 150.0 * std::cos(th), b.y_mm + 150.0 * std::sin(th), b.theta_degrees};
        };
        const OdometryStep odometry = odometry_step(laser(i - 1), laser(i));
        const OdometryStep truth = odometry_step(sim.truth[i - 1].pose, sim.truth[i].pose);
        EXPECT_NEAR(odometry.forward_mm, truth.forward_mm, 1e-3) << i;
        EXPECT_NEAR(odometry.left_mm, truth.left_mm, 1e-3) << i;
        EXPECT_NEAR(odometry.turn_degrees, truth.turn_degrees, 1e-5) << i;
        EXPECT_EQ(sim.sweeps[i].timestamp_s, sim.truth[i].timestamp_s);
    }
    // Beam 0 is sampled as the sweep starts, from the true laser pose, 135
    // degrees right of the heading: without noise its reading is the ray
    // cast's, to the millimetre.
    int echoes = 0;
    for (size_t i = 0; i < sim.sweeps.size(); ++i) {
        const Position& p = sim.truth[i].pose;
        const double range = world.cast_ray(p.x_mm, p.y_mm, radians(p.theta_degrees - 135.0), 10000.0);
        const int32_t expected = range > 10000.0 ? 0 : static_cast<int32_t>(std::lround(range));
        EXPECT_EQ(sim.sweeps[i].distances_mm[0], expected) << i;
        echoes += expected > 0;
    }
    EXPECT_GT(echoes, 10);
}

TEST(Simulator, DropoutsAndShortRangeGiveNoEcho) {
    SimulatorSettings settings = short_tour();
    settings.dropout = 1.0;
    const World world = World::built_in();
    for (const PlainSweep& sweep : simulate(world, kCorridorTour, settings).sweeps) {
        for (const int32_t d : sweep.distances_mm) ASSERT_EQ(d, 0);
    }
    settings.dropout = 0.0;
    settings.range_mm = 100.0;  // the laser never comes this close to a wall
    for (const PlainSweep& sweep : simulate(world, kCorridorTour, settings).sweeps) {
        for (const int32_t d : sweep.distances_mm) ASSERT_EQ(d, 0);
    }
}

TEST(Simulator, RejectsToursThroughWallsAndSettingsWithoutSense) {
    const World world = World::built_in();
    EXPECT_THROW(simulate(world, {{8500, 7000}, {8500, 3000}}, short_tour()), std::invalid_argument);
    EXPECT_THROW(simulate(world, {{50, 50}, {8500, 3000}}, short_tour()), std::invalid_argument);
    EXPECT_THROW(simulate(world, {{8500, 7000}}, short_tour()), std::invalid_argument);
    SimulatorSettings settings = short_tour();
    settings.beams = 1;
    EXPECT_THROW(simulate(world, kCorridorTour, settings), std::invalid_argument);
    settings = short_tour();
    settings.rate_hz = 0.0;
    EXPECT_THROW(simulate(world, kCorridorTour, settings), std::invalid_argument);
}

// Values that once overflowed a conversion to an integer cell or distance
// (undefined behaviour that clang's sanitizer reports) are refused, or lie
// off the grid, which is wall.
TEST(Simulator, RefusesSettingsThatWouldOverflowAndKeepsFarPointsOffTheGrid) {
    for (const double cell_mm : {0.0, double(NAN), 1e-300, -20.0, double(INFINITY)}) {
        EXPECT_THROW(World(10, 10, cell_mm), std::invalid_argument) << cell_mm;
    }
    const World world(10, 10, 50.0);
    for (const double far : {1e300, -1e300, 1e19, double(NAN)}) {
        EXPECT_TRUE(world.occupied(far, 100.0)) << far;
        EXPECT_TRUE(world.occupied(100.0, far)) << far;
        EXPECT_EQ(world.cast_ray(far, far, 0.3, 1000.0), 0.0) << far;
    }
    const World floor = World::built_in();
    const auto refused = [&](auto change) {
        SimulatorSettings settings = short_tour();
        change(settings);
        EXPECT_THROW(simulate(floor, kCorridorTour, settings), std::invalid_argument);
    };
    refused([](SimulatorSettings& s) { s.noise_mm = 1e12; });  // readings beyond 32 bits
    refused([](SimulatorSettings& s) { s.offset_mm = NAN; });
    refused([](SimulatorSettings& s) { s.offset_mm = 1e300; });
    refused([](SimulatorSettings& s) { s.speed_mm_per_s = INFINITY; });
    refused([](SimulatorSettings& s) { s.distance_scale_error = NAN; });
    refused([](SimulatorSettings& s) { s.beams = 10000000; });
}

}  // namespace
}  // namespace tarnwick
