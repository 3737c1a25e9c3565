// The deterministic grid search and its motion prior on a map drawn from a
// simulated tour at the true poses: from a start knocked off the truth it
// must find the truth again (no random numbers involved), and the prior
// must hold it to the start when the prior dominates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/layout_calls.h"
#include "io/angles.h"
#include "sim/simulator.h"
#include "sim/world.h"
#include "slam/grid_search.h"
#include "slam/match_fit.h"

namespace tarnwick {
namespace {

constexpr int32_t kMapPixels = 800;
constexpr double kMapMeters = 32.0;

// The built-in tour's first sweeps drawn into a map at their true poses,
// moved so the first lies at the map's centre; the scan holds the last
// sweep, whose true pose is `truth`.
class GridSearchOnDrawnMap : public ::testing::Test {
protected:
    void SetUp() override {
        SimulatorSettings settings;
        settings.log_every = 4;
        const Simulation sim = simulate(World::built_in(), built_in_path(), settings);
        ASSERT_GT(sim.sweeps.size(), 40u);
        laser_ = sim.laser;
        map_init(&map_, kMapPixels, kMapMeters);
        init_scan(&scan_, laser_, 1);
        const double dx = 16000.0 - sim.truth.front().pose.x_mm;
        const double dy = 16000.0 - sim.truth.front().pose.y_mm;
        for (size_t i = 0; i < 40; ++i) {
            const Position p = sim.truth[i].pose;
            truth_ = Position{p.x_mm + dx, p.y_mm + dy, p.theta_degrees};
            update_scan(&scan_, laser_, sim.sweeps[i].distances_mm.data(), 600.0, 0.0, 0.0);
            if (i + 1 < 40) map_update(&map_, &scan_, truth_, 50, 600.0);
        }
    }
    void TearDown() override {
        scan_free(&scan_);
        map_free(&map_);
    }
    Laser laser_{};
    Map map_{};
    Scan scan_{};
    Position truth_{};
};

TEST_F(GridSearchOnDrawnMap, FindsTheTruePoseFromAStartKnockedOffIt) {
    struct Knock {
        double x_mm, y_mm, theta_degrees;
    };
    const GridSearchSettings settings;  // the defaults of the struct: 150 mm, 4 degrees
    for (const Knock k : {Knock{60, -40, 2}, Knock{-120, 90, -3}, Knock{0, 0, 3.5}, Knock{140, 0, 0}}) {
        const Position start{truth_.x_mm + k.x_mm, truth_.y_mm + k.y_mm, truth_.theta_degrees + k.theta_degrees};
        const GridMatch found = grid_search(map_, scan_, start, settings);
        SCOPED_TRACE(testing::Message() << "knocked by " << k.x_mm << ", " << k.y_mm << ", " << k.theta_degrees);
        EXPECT_LT(std::hypot(found.pose.x_mm - truth_.x_mm, found.pose.y_mm - truth_.y_mm), 40.0);
        EXPECT_LT(std::fabs(wrap_degrees(found.pose.theta_degrees - truth_.theta_degrees)), 1.0);
        // As good a fit as the truth's (the simulated ranges are noisy, so
        // the map's best fit need not be the truth itself).
        EXPECT_EQ(found.score, distance_scan_to_map(&map_, &scan_, found.pose));
        EXPECT_LE(found.score, distance_scan_to_map(&map_, &scan_, truth_));
        // No random numbers: the same call gives the same bits.
        const GridMatch again = grid_search(map_, scan_, start, settings);
        EXPECT_EQ(again.pose.x_mm, found.pose.x_mm);
        EXPECT_EQ(again.pose.theta_degrees, found.pose.theta_degrees);
    }
}

TEST_F(GridSearchOnDrawnMap, AStrongPriorHoldsThePoseAtTheStart) {
    const Position start{truth_.x_mm + 100.0, truth_.y_mm, truth_.theta_degrees + 2.0};
    GridSearchSettings settings;
    const GridMatch free_search = grid_search(map_, scan_, start, settings);
    settings.prior_weight = 1e12;
    const GridMatch held = grid_search(map_, scan_, start, settings);
    EXPECT_GT(std::hypot(free_search.pose.x_mm - start.x_mm, free_search.pose.y_mm - start.y_mm), 50.0);
    EXPECT_EQ(held.pose.x_mm, start.x_mm);
    EXPECT_EQ(held.pose.y_mm, start.y_mm);
    EXPECT_EQ(held.pose.theta_degrees, start.theta_degrees);
}

// Below the pixel: from a start off the truth by less than a pixel (40 mm)
// and half a degree, the sub-pixel search comes closer to the truth, where
// the core's whole-pixel score moves in steps.
TEST_F(GridSearchOnDrawnMap, SubpixelSearchComesCloserWithinAPixel) {
    struct Knock {
        double x_mm, y_mm, theta_degrees;
    };
    GridSearchSettings settings;
    settings.steps = 2;
    settings.levels = 3;
    settings.half_width_mm = 20.0;
    settings.half_turn_degrees = 0.5;
    for (const Knock k : {Knock{15, -10, 0.3}, Knock{-18, 12, -0.4}, Knock{0, 19, 0}, Knock{12, 12, 0.25}}) {
        SCOPED_TRACE(testing::Message() << "knocked by " << k.x_mm << ", " << k.y_mm << ", " << k.theta_degrees);
        const Position start{truth_.x_mm + k.x_mm, truth_.y_mm + k.y_mm, truth_.theta_degrees + k.theta_degrees};
        const GridMatch found = subpixel_search(map_, scan_, start, start, settings);
        const double off_before = std::hypot(k.x_mm, k.y_mm);
        const double off_after = std::hypot(found.pose.x_mm - truth_.x_mm, found.pose.y_mm - truth_.y_mm);
        const double turn_after = std::fabs(found.pose.theta_degrees - truth_.theta_degrees);
        // The noisy simulated ranges put the map's best fit a little off the
        // truth: the search must reach a fit at least as good as the truth's
        // and come closer to it than the start.
        EXPECT_LE(interpolated_score(map_, scan_, found.pose), interpolated_score(map_, scan_, truth_));
        EXPECT_LT(off_after, std::min(12.0, off_before));
        EXPECT_LT(turn_after, 0.6);
        EXPECT_EQ(found.score, distance_scan_to_map(&map_, &scan_, found.pose));
        EXPECT_LT(interpolated_score(map_, scan_, found.pose), interpolated_score(map_, scan_, start));
        // A prior that dominates keeps the start.
        GridSearchSettings held = settings;
        held.prior_weight = 1e12;
        const GridMatch kept = subpixel_search(map_, scan_, start, start, held);
        EXPECT_EQ(kept.pose.x_mm, start.x_mm);
        EXPECT_EQ(kept.pose.theta_degrees, start.theta_degrees);
    }
}

// The map read between pixels, on a map whose pixels rise linearly (10 per
// column, 1000 per row), which bilinear reading reproduces exactly: a point
// at column c and row r reads 10 c + 1000 r, times 1024.
TEST(InterpolatedScore, ReadsTheMapBetweenPixels) {
    Map map{};
    map_init(&map, 8, 0.32);  // 40 mm a pixel
    for (int32_t r = 0; r < 8; ++r) {
        for (int32_t c = 0; c < 8; ++c) map.pixels[(r * 8) + c] = static_cast<uint16_t>((10 * c) + (1000 * r));
    }
    Laser laser{};
    laser.scan_size = 4;
    laser.scan_rate_hz = 10.0;
    laser.detection_angle_degrees = 90.0;
    laser.distance_no_detection_mm = 1000.0;
    Scan scan{};
    init_scan(&scan, laser, 1);
    // One obstacle point 40 mm ahead of the robot and one free point.
    scan.point_count = 2;
    scan.point_x_mm[0] = 40.0;
    scan.point_y_mm[0] = 0.0;
    scan.point_value[0] = OBSTACLE_VALUE;
    scan.point_x_mm[1] = 0.0;
    scan.point_y_mm[1] = 0.0;
    scan.point_value[1] = FREE_VALUE;
    struct Case {
        const char* what;
        Position pose;
        double expected;  // -1: no point read
    };
    const Case cases[] = {
        {"on a pixel", {80.0, 120.0, 0.0}, 1024.0 * ((10 * 3) + (1000 * 3))},
        {"half a pixel to the right", {100.0, 120.0, 0.0}, 1024.0 * ((10 * 3.5) + (1000 * 3))},
        {"a quarter pixel up and right", {90.0, 130.0, 0.0}, 1024.0 * ((10 * 3.25) + (1000 * 3.25))},
        {"turned a quarter (the point above the robot)", {80.0, 120.0, 90.0}, 1024.0 * ((10 * 2) + (1000 * 4))},
        {"off the map", {-200.0, 120.0, 0.0}, -1.0},
        {"on the last column, with no pixel beyond", {240.0, 120.0, 0.0}, -1.0},
    };
    InterpolatedScore many(map, scan);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const double one = interpolated_score(map, scan, c.pose);
        if (c.expected < 0) {
            EXPECT_EQ(one, -1.0);
        } else {
            EXPECT_NEAR(one, c.expected, 1e-6 * c.expected);
        }
        // Scored among many poses, turned once per heading: the same bits.
        EXPECT_EQ(many(c.pose), one);
    }
    EXPECT_EQ(many(cases[0].pose), interpolated_score(map, scan, cases[0].pose));
    scan_free(&scan);
    map_free(&map);
}

TEST(PriorCost, AddsTheWeightedSquaredDeviationInItsUnits) {
    GridSearchSettings s;
    s.prior_xy_mm = 50.0;
    s.prior_degrees = 2.0;
    const Position start{1000.0, 2000.0, 10.0};
    struct Case {
        double weight;
        Position pose;
        double cost;
    };
    for (const Case& c : {Case{0.0, {1100.0, 2000.0, 10.0}, 500.0}, Case{10.0, {1000.0, 2000.0, 10.0}, 500.0},
                          Case{10.0, {1100.0, 2000.0, 10.0}, 540.0}, Case{10.0, {1000.0, 1950.0, 14.0}, 550.0}}) {
        s.prior_weight = c.weight;
        EXPECT_DOUBLE_EQ(prior_cost(c.pose, 500, start, s), c.cost);
    }
}

}  // namespace
}  // namespace tarnwick
