// The deterministic grid search and its motion prior on a map drawn from a
// simulated tour at the true poses: from a start knocked off the truth it
// must find the truth again (no random numbers involved), and the prior
// must hold it to the start when the prior dominates.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/layout_calls.h"
#include "io/angles.h"
#include "sim/simulator.h"
#include "sim/world.h"
#include "slam/grid_search.h"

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
