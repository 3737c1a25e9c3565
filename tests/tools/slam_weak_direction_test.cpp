// The direction a scan match cannot pin, read from the map's score: along a
// bare corridor it is the corridor's axis and the score barely curves along
// it; in a closed room every direction is pinned. And the pose moved along
// that direction towards odometry's prediction, by the weight the
// curvature gives.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/layout_calls.h"
#include "sim/simulator.h"
#include "sim/world.h"
#include "slam/slam_loop.h"
#include "slam/weak_direction.h"
#include "tests/support/simulated_log.h"

namespace tarnwick {
namespace {

constexpr int32_t kMapPixels = 1000;
constexpr double kMapMeters = 40.0;  // 40 mm a pixel, as the defaults

struct Place {
    std::string name;
    World world;
    std::vector<Waypoint> path;
    double axis_x, axis_y;  // the expected weak direction (0, 0: none expected)
};

World walled(double width_mm, double height_mm) {
    World world(static_cast<int32_t>(width_mm / 50.0), static_cast<int32_t>(height_mm / 50.0), 50.0);
    world.fill(0, 0, width_mm, 100);
    world.fill(0, height_mm - 100, width_mm, height_mm);
    world.fill(0, 0, 100, height_mm);
    world.fill(width_mm - 100, 0, width_mm, height_mm);
    return world;
}

std::vector<Place> places() {
    // Corridors 2.4 m wide and 60 m long, so that the laser (10 m) sees no
    // end from their middle; a room of 5 m x 4 m.
    return {
        {"corridor along x", walled(60000, 2400), {{20000, 1200}, {28000, 1200}}, 1.0, 0.0},
        {"corridor along y", walled(2400, 60000), {{1200, 20000}, {1200, 28000}}, 0.0, 1.0},
        {"closed room", walled(5000, 4000), {{1500, 2000}, {3500, 2000}}, 0.0, 0.0},
    };
}

// The place's sweeps drawn into a map at their true poses, moved so the
// first lies at (5 m, 20 m) of the map; the scan holds the last sweep,
// whose (moved) true pose is returned.
Position draw(const Place& place, Map* map, Scan* scan) {
    SimulatorSettings settings;
    settings.log_every = 2;
    const Simulation sim = simulate(place.world, place.path, settings);
    EXPECT_GT(sim.sweeps.size(), 10u);
    map_init(map, kMapPixels, kMapMeters);
    init_scan(scan, sim.laser, 1);
    const double dx = 20000.0 - sim.truth.front().pose.x_mm;
    const double dy = 20000.0 - sim.truth.front().pose.y_mm;
    Position truth{};
    for (size_t i = 0; i < sim.sweeps.size(); ++i) {
        const Position p = sim.truth[i].pose;
        truth = Position{p.x_mm + dx, p.y_mm + dy, p.theta_degrees};
        update_scan(scan, sim.laser, sim.sweeps[i].distances_mm.data(), 600.0, 0.0, 0.0);
        if (i + 1 < sim.sweeps.size()) map_update(map, scan, truth, 50, 600.0);
    }
    return truth;
}

TEST(WeakDirection, FindsTheCorridorsAxisAndNoneInAClosedRoom) {
    for (const Place& place : places()) {
        SCOPED_TRACE(place.name);
        Map map{};
        Scan scan{};
        const Position truth = draw(place, &map, &scan);
        const WeakDirection weak = weak_direction(map, scan, truth, 80.0);
        EXPECT_NEAR(std::hypot(weak.x, weak.y), 1.0, 1e-12);
        if (place.axis_x != 0.0 || place.axis_y != 0.0) {
            EXPECT_GE(weak.ratio, 0.0);
            EXPECT_LT(weak.ratio, 0.05);
            // Along the corridor, either way round.
            EXPECT_GT(std::fabs((weak.x * place.axis_x) + (weak.y * place.axis_y)), 0.99);
        } else {
            EXPECT_GT(weak.ratio, 0.3);
        }
        // Without a probe nothing is read.
        EXPECT_EQ(weak_direction(map, scan, truth, 0.0).ratio, -1.0);
        scan_free(&scan);
        map_free(&map);
    }
}

TEST(WeakDirection, AScanOffTheMapHasNoDirection) {
    const Place place = places().front();
    Map map{};
    Scan scan{};
    draw(place, &map, &scan);
    EXPECT_EQ(weak_direction(map, scan, Position{-1e6, -1e6, 0.0}, 80.0).ratio, -1.0);
    scan_free(&scan);
    map_free(&map);
}

TEST(HoldAlongWeak, MovesOnlyAlongTheWeakDirectionByTheCurvaturesWeight) {
    const Position pose{1000.0, 2000.0, 30.0};
    const Position predicted{1300.0, 1900.0, 33.0};
    const double diagonal = std::sqrt(0.5);
    struct Case {
        const char* name;
        WeakDirection weak;
        double max_ratio;
        Position expected;
        double weight = 1.0;
    };
    const Case cases[] = {
        {"flat along x: x from the prediction", {1.0, 0.0, 0.0}, 0.1, {1300.0, 2000.0, 30.0}},
        {"flat along y: y from the prediction", {0.0, 1.0, 0.0}, 0.1, {1000.0, 1900.0, 30.0}},
        {"half the threshold: half way", {1.0, 0.0, 0.05}, 0.1, {1150.0, 2000.0, 30.0}},
        {"at the threshold: unchanged", {1.0, 0.0, 0.1}, 0.1, pose},
        {"ratio unknown: unchanged", {1.0, 0.0, -1.0}, 0.1, pose},
        {"threshold 0: unchanged", {1.0, 0.0, 0.0}, 0.0, pose},
        {"weight 0.5: half way", {1.0, 0.0, 0.0}, 0.1, {1150.0, 2000.0, 30.0}, 0.5},
        {"weight 0.5, half the threshold: a quarter", {1.0, 0.0, 0.05}, 0.1, {1075.0, 2000.0, 30.0}, 0.5},
        {"weight 0: unchanged", {1.0, 0.0, 0.0}, 0.1, pose, 0.0},
        // (300, -100) projected on (1, 1) / sqrt 2: 200 / sqrt 2 along it.
        {"diagonal: the projection", {diagonal, diagonal, 0.0}, 0.1, {1100.0, 2100.0, 30.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Position held = hold_along_weak(pose, predicted, c.weak, c.max_ratio, c.weight);
        EXPECT_NEAR(held.x_mm, c.expected.x_mm, 1e-9);
        EXPECT_NEAR(held.y_mm, c.expected.y_mm, 1e-9);
        // The heading is the match's.
        EXPECT_EQ(held.theta_degrees, pose.theta_degrees);
    }
}

// Down a bare corridor whose odometry measures distance exactly, the loop
// moves its poses along the corridor to the prediction (flagged and
// counted), which keeps the distance travelled nearer the truth than the
// match alone; with no probe nothing moves.
TEST(SlamLoopWeakDirection, OdometryDecidesTheDistanceAlongABareCorridor) {
    const Place place = places().front();
    SimulatorSettings settings;
    settings.log_every = 2;
    settings.distance_scale_error = 0.0;
    settings.distance_noise_mm_per_sqrt_m = 0.0;
    const Simulation sim = simulate(place.world, place.path, settings);
    const SweepLog log = tarnwick_test::sweep_log_of(sim);
    auto run = [&](double probe_mm, SweepCounts* counts) {
        SlamSettings s;
        s.weak_probe_mm = probe_mm;
        s.weak_max_ratio = 0.1;
        s.weak_weight = 1.0;
        SlamLoop loop(log.laser, s);
        Position first{}, last{};
        int64_t flagged = 0;
        for (size_t i = 0; i < log.sweeps.size(); ++i) {
            last = loop.step(log.sweeps[i]);
            if (i == 0) first = last;
            flagged += loop.last_result().held_along_weak;
        }
        *counts = loop.counts();
        EXPECT_EQ(flagged, counts->held_along_weak);
        const double travelled = std::hypot(last.x_mm - first.x_mm, last.y_mm - first.y_mm);
        const double truth = std::hypot(sim.truth.back().pose.x_mm - sim.truth.front().pose.x_mm,
                                        sim.truth.back().pose.y_mm - sim.truth.front().pose.y_mm);
        return std::fabs(travelled - truth);
    };
    SweepCounts off{}, on{};
    const double error_off = run(0.0, &off);
    const double error_on = run(200.0, &on);
    EXPECT_EQ(off.held_along_weak, 0);
    EXPECT_GT(on.held_along_weak, static_cast<int64_t>(log.sweeps.size() / 2));
    EXPECT_LT(error_on, error_off) << "off " << error_off << " mm, on " << error_on << " mm";
}

}  // namespace
}  // namespace tarnwick
