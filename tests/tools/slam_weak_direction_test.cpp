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
#include "slam/slam_session.h"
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

// Out and back down a bare corridor, 8 m each way (the odometry's errors as
// the simulator's defaults: 1 % of distance, noise): the front end measures
// a few decimetres of it, and the loop-closed trajectory keeps the slip
// unless the back end takes the odometry's distance where the match could
// not pin it. The
// front end's own poses stay the same bits either way; the back end's too
// at any thread count.
TEST(LoopClosureWeakEdges, OdometryKeepsTheLengthOfABareCorridorDrivenOutAndBack) {
    const World world = walled(60000, 2400);
    SimulatorSettings settings;
    settings.log_every = 2;
    const Simulation sim = simulate(world, {{20000, 1200}, {28000, 1200}, {20000, 1200}}, settings);
    const SweepLog log = tarnwick_test::sweep_log_of(sim);
    size_t turn = 0;  // the sweep farthest out
    for (size_t i = 0; i < sim.truth.size(); ++i) {
        if (sim.truth[i].pose.x_mm > sim.truth[turn].pose.x_mm) turn = i;
    }
    const double out_truth = sim.truth[turn].pose.x_mm - sim.truth.front().pose.x_mm;
    const double back_truth = sim.truth[turn].pose.x_mm - sim.truth.back().pose.x_mm;
    ASSERT_GT(out_truth, 7500.0);
    ASSERT_GT(back_truth, 7500.0);
    struct Run {
        std::vector<TimedPose> sequential, optimised;
        LoopClosureStats stats;
        std::vector<SweepResult> results;
    };
    auto run = [&](double probe_mm, int32_t threads) {
        SlamSettings front_end;
        front_end.threads = threads;
        LoopClosureSettings back_end;
        back_end.weak_probe_mm = probe_mm;
        // The corridor's curvature ratio is 0.02-0.05 (the front end pins
        // itself to what it drew a moment before): with 0.5 the odometry
        // takes nine tenths of the information along it.
        back_end.weak_max_ratio = 0.5;
        SlamSession session(log.laser, front_end, true, back_end);
        for (const Sweep& sweep : log.sweeps) session.step(sweep);
        session.finish();
        return Run{session.sequential_trajectory(), session.trajectory(), session.loop_stats(), session.results()};
    };
    // The error of the distance out to the turn and back from it, the worse.
    auto length_error = [&](const std::vector<TimedPose>& poses) {
        const double out = poses[turn].pose.x_mm - poses.front().pose.x_mm;
        const double back = poses[turn].pose.x_mm - poses.back().pose.x_mm;
        return std::max(std::fabs(out - out_truth), std::fabs(back - back_truth));
    };
    const Run off = run(0.0, 1);
    const Run on = run(200.0, 1);
    EXPECT_EQ(off.stats.weak_edges, 0);
    EXPECT_GT(on.stats.weak_edges, on.stats.keyframes / 2);
    // The front end slips by metres; so does the graph without the edges.
    EXPECT_GT(length_error(off.sequential), 2000.0);
    EXPECT_GT(length_error(off.optimised), 2000.0);
    // With them, within 6 % of the distance: what the front end keeps along
    // the corridor still pulls, and the odometry reads 1 % off.
    EXPECT_LT(length_error(on.optimised), 0.06 * out_truth)
        << "off " << length_error(off.optimised) << " mm, on " << length_error(on.optimised) << " mm";
    // Across the corridor the graph stays within it.
    for (const TimedPose& p : on.optimised) {
        EXPECT_NEAR(p.pose.y_mm - on.optimised.front().pose.y_mm, 0.0, 300.0);
    }
    ASSERT_EQ(on.sequential.size(), off.sequential.size());
    for (size_t i = 0; i < on.sequential.size(); ++i) {
        ASSERT_EQ(on.sequential[i].pose.x_mm, off.sequential[i].pose.x_mm) << i;
        ASSERT_EQ(on.sequential[i].pose.y_mm, off.sequential[i].pose.y_mm) << i;
        ASSERT_EQ(on.sequential[i].pose.theta_degrees, off.sequential[i].pose.theta_degrees) << i;
    }
    // The graph is laid where its edges meet: optimising it moves nothing
    // (the same front end poses, weak directions and odometry, no points).
    LoopClosureSettings weak;
    weak.weak_probe_mm = 200.0;
    weak.weak_max_ratio = 0.5;
    LoopCloser chain(weak);
    for (size_t i = 0; i < log.sweeps.size(); ++i) {
        chain.add_sweep(log.sweeps[i].timestamp_s, on.sequential[i].pose, {}, log.sweeps[i].odometry,
                        WeakMatch{on.results[i].weak, log.sweeps[i].odometry});
    }
    chain.finish();
    PoseGraph optimised = chain.graph();
    optimised.optimise();
    for (size_t k = 0; k < optimised.node_count(); ++k) {
        ASSERT_NEAR(optimised.pose(static_cast<int>(k)).x, chain.graph().pose(static_cast<int>(k)).x, 1e-6) << k;
        ASSERT_NEAR(optimised.pose(static_cast<int>(k)).y, chain.graph().pose(static_cast<int>(k)).y, 1e-6) << k;
    }
    const Run threaded = run(200.0, 4);
    ASSERT_EQ(threaded.optimised.size(), on.optimised.size());
    for (size_t i = 0; i < on.optimised.size(); ++i) {
        ASSERT_EQ(threaded.optimised[i].pose.x_mm, on.optimised[i].pose.x_mm) << i;
        ASSERT_EQ(threaded.optimised[i].pose.y_mm, on.optimised[i].pose.y_mm) << i;
        ASSERT_EQ(threaded.optimised[i].pose.theta_degrees, on.optimised[i].pose.theta_degrees) << i;
    }
}

}  // namespace
}  // namespace tarnwick
