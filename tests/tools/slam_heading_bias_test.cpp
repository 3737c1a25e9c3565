// The front end places the laser where it is, not some centimetres ahead or
// behind along the robot's heading: on a building toured with a forward
// 180-degree laser, as the benchmark robots carry one, the estimated laser
// poses carry no mean offset in the robot's own frame. A constant offset
// there is what an obstacle drawn off its hit, a motion correction of the
// wrong sign or time, or a beam fan read with the wrong spacing would leave,
// and it shows on every pair of poses that face opposite ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "core/exact_math.h"
#include "io/trajectory_csv.h"
#include "sim/simulator.h"
#include "sim/world.h"
#include "slam/loop_closure.h"
#include "slam/slam_loop.h"
#include "slam/slam_session.h"
#include "tests/support/simulated_log.h"

namespace tarnwick {
namespace {

struct BodyOffset {
    double forward_mm;
    double left_mm;
};

// The mean offset of the estimates from the truth in the true laser frame.
// Both trajectories start heading east (the built-in tour does, and so does
// the loop's start pose), so the map's frame is the world's moved by the
// first poses' difference.
BodyOffset mean_body_offset(const std::vector<TimedPose>& truth, const std::vector<Position>& estimate) {
    double forward = 0.0;
    double left = 0.0;
    for (size_t i = 0; i < truth.size(); ++i) {
        const double dx = (estimate[i].x_mm - estimate[0].x_mm) - (truth[i].pose.x_mm - truth[0].pose.x_mm);
        const double dy = (estimate[i].y_mm - estimate[0].y_mm) - (truth[i].pose.y_mm - truth[0].pose.y_mm);
        const double theta = exact::radians(truth[i].pose.theta_degrees);
        forward += std::cos(theta) * dx + std::sin(theta) * dy;
        left += -std::sin(theta) * dx + std::cos(theta) * dy;
    }
    const double n = static_cast<double>(truth.size());
    return BodyOffset{forward / n, left / n};
}

struct Case {
    const char* name;
    int32_t beams;
    double true_angle_degrees;    // the fan the simulated laser sweeps
    double logged_angle_degrees;  // the fan the log states
    double offset_mm;
    bool biased;  // a fan read with the wrong spacing must show
};

TEST(SlamHeadingBias, ForwardLaserOnATourOfTheBuilding) {
    // 5 sweeps a second logged, readings within 1 cm as a laser of the
    // benchmark logs gives them.
    const Case cases[] = {
        {"360 beams, laser on the base", 360, 180.0, 180.0, 0.0, false},
        {"360 beams, laser 4 cm ahead", 360, 180.0, 180.0, 40.0, false},
        {"180 beams, laser 22 cm ahead", 180, 180.0, 180.0, 220.0, false},
        {"180 beams a degree apart, logged as 180 degrees", 180, 179.0, 180.0, 40.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatorSettings settings;
        settings.seed = 3;
        settings.beams = c.beams;
        settings.angle_degrees = c.true_angle_degrees;
        settings.rate_hz = 75.0;
        settings.log_every = 15;
        settings.noise_mm = 10.0;
        settings.range_mm = 30000.0;
        settings.offset_mm = c.offset_mm;
        const Simulation sim = simulate(World::built_in(), built_in_path(), settings);
        SweepLog log = tarnwick_test::sweep_log_of(sim);
        log.laser.detection_angle_degrees = c.logged_angle_degrees;

        SlamLoop loop(log.laser, SlamSettings{});
        std::vector<Position> estimate;
        for (const Sweep& sweep : log.sweeps) estimate.push_back(loop.step(sweep));
        ASSERT_EQ(estimate.size(), sim.truth.size());
        const BodyOffset offset = mean_body_offset(sim.truth, estimate);
        // The bound allows for the robot's travel within one sweep of 180
        // degrees (1/150 s, 3 mm at its 0.45 m/s) and the readings' noise.
        if (c.biased) {
            EXPECT_GT(offset.forward_mm, 8.0) << "left " << offset.left_mm << " mm";
        } else {
            EXPECT_NEAR(offset.forward_mm, 0.0, 6.0);
            EXPECT_NEAR(offset.left_mm, 0.0, 6.0);
        }
    }
}

// The loop-closed trajectory on the same tour. Loops between poses facing
// opposite ways see a wall from its two sides; matched face to far face,
// each such loop put the query a wall's thickness (15 cm here) ahead along
// its heading, and the optimised poses sat 1-2 cm ahead of the truth,
// three times as scattered as the front end's own.
TEST(SlamHeadingBias, LoopsBetweenPosesFacingOppositeWaysCarryNoOffset) {
    SimulatorSettings settings;
    settings.seed = 1;
    settings.beams = 360;
    settings.angle_degrees = 180.0;
    settings.rate_hz = 75.0;
    settings.log_every = 15;
    settings.noise_mm = 10.0;
    settings.range_mm = 30000.0;
    settings.offset_mm = 40.0;
    const Simulation sim = simulate(World::built_in(), built_in_path(), settings);
    const SweepLog log = tarnwick_test::sweep_log_of(sim);
    std::map<double, size_t> sweep_at;
    for (size_t i = 0; i < sim.truth.size(); ++i) sweep_at[sim.truth[i].timestamp_s] = i;
    const auto truth_at = [&](double t) {
        const TimedPose& p = sim.truth.at(sweep_at.at(t));
        return Pose2D{p.pose.x_mm / 1000.0, p.pose.y_mm / 1000.0, exact::radians(p.pose.theta_degrees)};
    };

    // Without matching by facing the tour shows the fault: that keeps this
    // test able to fail.
    for (const bool facing : {true, false}) {
        SCOPED_TRACE(facing ? "matched by facing" : "matched regardless of facing");
        LoopClosureSettings back_end;
        back_end.facing_match = facing;
        // The match alone: the odometry's keyframes along weak directions
        // (loop_weak_probe_mm) shift this tour's keyframes, and with
        // them which seven loops face opposite ways (their mean offset
        // forward 5.9 mm without, 10.3 mm with, against 10).
        back_end.weak_probe_mm = 0.0;
        // Nor the odometry's distance along the heading in the front end,
        // for the same reason (with it, the worst loop regardless of facing
        // is 97 mm ahead, the mean 18 mm).
        SlamSettings front_end;
        front_end.odometry_trust_along_factor = 0.0;
        SlamSession session(log.laser, sized_for_log(log, front_end, MapSizing::explored), true, back_end);
        for (const Sweep& sweep : log.sweeps) session.step(sweep);
        session.finish();
        std::vector<Position> estimate;
        for (const TimedPose& p : session.trajectory()) estimate.push_back(p.pose);
        ASSERT_EQ(estimate.size(), sim.truth.size());

        // Each accepted loop between poses facing opposite ways against the
        // true pose of its query in its target's frame, in the query's frame.
        int32_t opposite = 0;
        double worst_mm = 0.0;
        double forward_sum_mm = 0.0;
        for (const LoopCandidate& c : session.loop_candidates()) {
            if (c.status != "accepted") continue;
            const Pose2D truth = between(truth_at(c.target_time_s), truth_at(c.query_time_s));
            if (std::fabs(truth.theta) <= 0.5 * exact::kPi) continue;
            const double ex = c.measured.x - truth.x;
            const double ey = c.measured.y - truth.y;
            forward_sum_mm += 1000.0 * ((std::cos(truth.theta) * ex) + (std::sin(truth.theta) * ey));
            worst_mm = std::max(worst_mm, 1000.0 * std::hypot(ex, ey));
            ++opposite;
        }
        ASSERT_GE(opposite, 5);
        if (facing) {
            EXPECT_LT(worst_mm, 50.0);
            EXPECT_NEAR(forward_sum_mm / opposite, 0.0, 10.0);
            // The optimised poses as close as the front end's own come (the
            // first test).
            const BodyOffset offset = mean_body_offset(sim.truth, estimate);
            EXPECT_NEAR(offset.forward_mm, 0.0, 6.0);
            EXPECT_NEAR(offset.left_mm, 0.0, 6.0);
        } else {
            // Some a wall's thickness ahead.
            EXPECT_GT(worst_mm, 100.0);
            EXPECT_GT(forward_sum_mm / opposite, 20.0);
        }
    }
}

}  // namespace
}  // namespace tarnwick
