// Point-to-line ICP against the recent sweeps' points, on the simulator's
// built-in tour: sweeps kept at their true poses, the next one started off
// its truth comes back to it; a start too far off, or steps too few to
// converge, are refused and leave the start as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/layout_calls.h"
#include "io/angles.h"
#include "sim/simulator.h"
#include "sim/world.h"
#include "slam/local_icp.h"

namespace tarnwick {
namespace {

// The built-in tour, slow enough that a sweep is hardly warped by the
// motion over it, as scan points made without velocities.
class LocalIcpOnTour : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SimulatorSettings settings;
        settings.speed_mm_per_s = 100.0;
        settings.turn_rate_degrees_per_s = 10.0;
        sim_ = new Simulation(simulate(World::built_in(), built_in_path(), settings));
    }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    void SetUp() override {
        ASSERT_GT(sim_->sweeps.size(), 60u);
        init_scan(&scan_, sim_->laser, 1);
    }
    void TearDown() override { scan_free(&scan_); }
    // The scan of sweep i (its points in the laser's frame), corrected for
    // the true motion over it.
    const Scan& scan_of(size_t i) {
        const size_t next = std::min(i + 1, sim_->truth.size() - 1), from = next - 1;
        const double dt = sim_->truth[next].timestamp_s - sim_->truth[from].timestamp_s;
        const Position a = truth(from), b = truth(next);
        const double speed = std::hypot(b.x_mm - a.x_mm, b.y_mm - a.y_mm) / dt;
        const double turn = wrap_degrees(b.theta_degrees - a.theta_degrees) / dt;
        update_scan(&scan_, sim_->laser, sim_->sweeps[i].distances_mm.data(), 600.0, speed, turn);
        return scan_;
    }
    static Position truth(size_t i) { return sim_->truth[i].pose; }
    // Sweeps first..last kept at their true poses.
    void keep(LocalIcp& icp, size_t first, size_t last) {
        for (size_t i = first; i <= last; ++i) icp.add(scan_of(i), truth(i));
    }
    static Simulation* sim_;
    Scan scan_{};
};
Simulation* LocalIcpOnTour::sim_ = nullptr;

struct Knock {
    double x_mm, y_mm, theta_degrees;
};

double off_mm(const Position& a, const Position& b) { return std::hypot(a.x_mm - b.x_mm, a.y_mm - b.y_mm); }
double turned_degrees(const Position& a, const Position& b) {
    return std::fabs(wrap_degrees(a.theta_degrees - b.theta_degrees));
}

LocalIcpSettings five_sweeps() {
    LocalIcpSettings s;
    s.sweeps = 5;
    return s;
}

TEST_F(LocalIcpOnTour, ASweepStartedOffItsTruthComesBackToIt) {
    const LocalIcpSettings settings = five_sweeps();
    for (const size_t at : {size_t{20}, size_t{45}, size_t{60}}) {
        LocalIcp icp(settings);
        keep(icp, at - 5, at - 1);
        const Position true_pose = truth(at);
        for (const Knock k : {Knock{40, -25, 0.8}, Knock{-30, 35, -1.2}, Knock{0, 60, 0.0}, Knock{-50, 0, 1.5},
                              Knock{15, 15, -0.4}}) {
            SCOPED_TRACE(testing::Message() << "sweep " << at << " knocked by " << k.x_mm << ", " << k.y_mm << ", "
                                            << k.theta_degrees);
            const Position start{true_pose.x_mm + k.x_mm, true_pose.y_mm + k.y_mm,
                                 true_pose.theta_degrees + k.theta_degrees};
            const LocalIcpResult r = icp.refine(scan_of(at), start);
            ASSERT_TRUE(r.accepted);
            EXPECT_TRUE(r.converged);
            EXPECT_GT(r.pairs, 100);
            // The simulated ranges are noisy (15 mm): within a centimetre and
            // a tenth of a degree, and always nearer than the start.
            EXPECT_LT(off_mm(r.pose, true_pose), std::min(10.0, off_mm(start, true_pose)));
            EXPECT_LT(turned_degrees(r.pose, true_pose), 0.1);
            // Nothing random: the same call gives the same bits.
            const LocalIcpResult again = icp.refine(scan_of(at), start);
            EXPECT_EQ(std::memcmp(&again.pose, &r.pose, sizeof(Position)), 0);
        }
    }
}

// Over the whole tour, each sweep refined from its truth against the five
// before it: no heading bias creeps in (a bias would add up sweep by sweep;
// sweeps left warped by the turn over them give one of 0.007 degrees).
TEST_F(LocalIcpOnTour, RefiningAtTheTruthLeavesNoHeadingBias) {
    LocalIcp icp(five_sweeps());
    double sum_turn = 0.0, sum_shift = 0.0;
    int32_t refined = 0;
    for (size_t i = 0; i < sim_->sweeps.size(); ++i) {
        const Position true_pose = truth(i);
        if (i > 0) {
            const LocalIcpResult r = icp.refine(scan_of(i), true_pose);
            if (r.accepted) {
                ++refined;
                sum_turn += wrap_degrees(r.pose.theta_degrees - true_pose.theta_degrees);
                sum_shift += off_mm(r.pose, true_pose);
            }
        }
        icp.add(scan_of(i), true_pose);
    }
    ASSERT_GT(refined, static_cast<int32_t>(sim_->sweeps.size() * 9 / 10));
    EXPECT_LT(std::fabs(sum_turn / refined), 0.004) << "mean heading change " << sum_turn / refined;
    EXPECT_LT(sum_shift / refined, 5.0);
}

TEST_F(LocalIcpOnTour, RefusesWhatDoesNotConvergeOrLandsFarFromTheStart) {
    const size_t at = 45;
    const Position true_pose = truth(at);
    struct Case {
        const char* name;
        Knock knock;
        int32_t iterations;
        double max_shift_mm;
        double max_turn_degrees;
    };
    for (const Case c : {Case{"too few steps to converge", {60, -40, 1.5}, 1, 100.0, 2.0},
                         Case{"converges beyond the shift allowed", {60, -40, 0.0}, 30, 30.0, 2.0},
                         Case{"converges beyond the turn allowed", {0, 0, 1.5}, 30, 100.0, 1.0}}) {
        SCOPED_TRACE(c.name);
        LocalIcpSettings settings = five_sweeps();
        settings.iterations = c.iterations;
        settings.max_shift_mm = c.max_shift_mm;
        settings.max_turn_degrees = c.max_turn_degrees;
        LocalIcp icp(settings);
        keep(icp, at - 5, at - 1);
        const Position start{true_pose.x_mm + c.knock.x_mm, true_pose.y_mm + c.knock.y_mm,
                             true_pose.theta_degrees + c.knock.theta_degrees};
        const LocalIcpResult r = icp.refine(scan_of(at), start);
        EXPECT_FALSE(r.accepted);
        EXPECT_EQ(std::memcmp(&r.pose, &start, sizeof(Position)), 0);
        // The same start with room to converge and move is accepted, so the
        // refusal above came from the limit named.
        LocalIcp roomy(five_sweeps());
        keep(roomy, at - 5, at - 1);
        EXPECT_TRUE(roomy.refine(scan_of(at), start).accepted);
    }
}

TEST_F(LocalIcpOnTour, NothingKeptOrNoRefinementLeavesTheStart) {
    const Position start = truth(30);
    LocalIcp empty(five_sweeps());
    EXPECT_FALSE(empty.refine(scan_of(30), start).accepted);
    LocalIcpSettings off;
    off.sweeps = 0;
    LocalIcp none(off);
    EXPECT_FALSE(none.add(scan_of(29), truth(29)));
    EXPECT_EQ(none.size(), 0u);
    const LocalIcpResult r = none.refine(scan_of(30), start);
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(std::memcmp(&r.pose, &start, sizeof(Position)), 0);
}

TEST_F(LocalIcpOnTour, KeepsOnlySweepsSpacedApartAndDropsTheOldest) {
    LocalIcpSettings settings = five_sweeps();
    settings.sweeps = 3;
    settings.spacing_mm = 250.0;
    settings.spacing_degrees = 10.0;
    LocalIcp icp(settings);
    std::vector<size_t> kept;
    for (size_t i = 0; i < 80; ++i) {
        const bool added = icp.add(scan_of(i), truth(i));
        bool spaced = kept.empty();
        if (!kept.empty()) {
            const Position last = truth(kept.back());
            spaced = off_mm(truth(i), last) >= 250.0 || turned_degrees(truth(i), last) >= 10.0;
        }
        EXPECT_EQ(added, spaced) << "sweep " << i;
        if (added) kept.push_back(i);
    }
    ASSERT_GT(kept.size(), 4u);
    // Three sweeps kept: the index holds the points of the last three only.
    LocalIcp last_three(five_sweeps());
    for (size_t k = kept.size() - 3; k < kept.size(); ++k) last_three.add(scan_of(kept[k]), truth(kept[k]));
    EXPECT_EQ(icp.size(), last_three.size());
}

// Normals: at right angles to the straight walls their points lie on.
TEST(SweepNormals, StandAtRightAnglesToTheWallsTheyLieOn) {
    SimulatorSettings settings;
    settings.noise_mm = 0.0;
    settings.dropout = 0.0;
    const Simulation sim = simulate(World::built_in(), built_in_path(), settings);
    Scan scan{};
    init_scan(&scan, sim.laser, 1);
    update_scan(&scan, sim.laser, sim.sweeps.front().distances_mm.data(), 600.0, 0.0, 0.0);
    const std::vector<Normal> normals = sweep_normals(scan);
    ASSERT_EQ(normals.size(), static_cast<size_t>(scan.obstacle_count));
    int32_t with_normal = 0;
    std::vector<double> xs, ys;
    for (int32_t i = 0; i < scan.point_count; ++i) {
        if (scan.point_value[i] != OBSTACLE_VALUE) continue;
        xs.push_back(scan.point_x_mm[i]);
        ys.push_back(scan.point_y_mm[i]);
    }
    int32_t on_straight_walls = 0;
    for (size_t i = 2; i + 2 < normals.size(); ++i) {
        const Normal n = normals[i];
        if (n.nx == 0.0 && n.ny == 0.0) continue;
        ++with_normal;
        EXPECT_NEAR(std::hypot(n.nx, n.ny), 1.0, 1e-12);
        // Noise-free points whose neighbours lie on one straight wall, near
        // each other: the normal stands across the wall (ranges are whole
        // millimetres, so within half a degree).
        const double dx = xs[i + 2] - xs[i - 2], dy = ys[i + 2] - ys[i - 2];
        const double length = std::hypot(dx, dy);
        bool straight = length < 400.0;
        for (size_t j = i - 1; j <= i + 1 && straight; ++j) {
            straight = std::fabs((dx * (ys[j] - ys[i - 2])) - (dy * (xs[j] - xs[i - 2]))) / length < 1.0;
        }
        if (!straight) continue;
        ++on_straight_walls;
        EXPECT_LT(std::fabs((n.nx * dx) + (n.ny * dy)) / length, 0.01) << "point " << i;
    }
    EXPECT_GT(on_straight_walls, static_cast<int32_t>(normals.size() / 3));
    EXPECT_GT(with_normal, static_cast<int32_t>(normals.size() / 2));
    scan_free(&scan);
}

}  // namespace
}  // namespace tarnwick
