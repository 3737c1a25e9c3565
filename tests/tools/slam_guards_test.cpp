// The loop's guards on a simulated tour of the built-in floor whose laser
// goes bad for a stretch (ranges scattered by metres, as a dirty window or
// a wet floor gives): the classic loop draws the scattered sweeps and loses
// its way; the guarded loop must flag those sweeps, keep to odometry
// through them, and end near the truth.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "io/evaluate.h"
#include "io/sweep_log.h"
#include "sim/simulator.h"
#include "sim/world.h"
#include "slam/slam_loop.h"

namespace tarnwick {
namespace {

struct LoopRun {
    std::vector<TimedPose> poses;
    std::vector<SweepResult> results;
    SweepCounts counts;
};

// The built-in tour, with the ranges of sweeps [bad_from, bad_to) scattered.
SweepLog noisy_tour(std::vector<TimedPose>* truth, size_t bad_from, size_t bad_to) {
    SimulatorSettings settings;
    settings.log_every = 4;
    const Simulation sim = simulate(World::built_in(), built_in_path(), settings);
    *truth = sim.truth;
    SweepLog log;
    log.laser = sim.laser;
    std::mt19937_64 noise(99);
    std::normal_distribution<double> scatter(0.0, 1500.0);
    for (size_t i = 0; i < sim.sweeps.size(); ++i) {
        const PlainSweep& s = sim.sweeps[i];
        Sweep sweep;
        sweep.timestamp_s = s.timestamp_s;
        sweep.odometry = laser_pose_from_base(s.base_odometry.x_mm, s.base_odometry.y_mm,
                                              s.base_odometry.theta_degrees, sim.laser.offset_mm);
        sweep.distances_mm = s.distances_mm;
        if (i >= bad_from && i < bad_to) {
            for (int32_t& d : sweep.distances_mm) {
                if (d > 0) d = static_cast<int32_t>(std::fmax(400.0, d + scatter(noise)));
            }
        }
        log.sweeps.push_back(sweep);
    }
    return log;
}

LoopRun run_loop(const SweepLog& log, const SlamSettings& settings) {
    SlamLoop loop(log.laser, settings);
    LoopRun r;
    for (const Sweep& sweep : log.sweeps) {
        r.poses.push_back({sweep.timestamp_s, loop.step(sweep)});
        r.results.push_back(loop.last_result());
    }
    r.counts = loop.counts();
    return r;
}

TEST(SlamGuards, ABadStretchOfRangesIsFlaggedAndBridgedByOdometry) {
    std::vector<TimedPose> truth;
    const size_t bad_from = 60, bad_to = 90;
    const SweepLog log = noisy_tour(&truth, bad_from, bad_to);
    ASSERT_GT(log.sweeps.size(), bad_to + 50);
    SlamSettings classic;
    classic.classic = true;
    const LoopRun plain = run_loop(log, classic);
    const LoopRun guarded = run_loop(log, SlamSettings{});
    const Evaluation plain_error = evaluate(plain.poses, truth);
    const Evaluation guarded_error = evaluate(guarded.poses, truth);
    std::printf("ATE RMSE: classic %.0f mm, guarded %.0f mm; %lld retried, %lld kept at odometry\n",
                plain_error.ate_rmse_mm, guarded_error.ate_rmse_mm, static_cast<long long>(guarded.counts.retried),
                static_cast<long long>(guarded.counts.fallback));
    // Detected: most bad sweeps flagged, and hardly any good one.
    int flagged_bad = 0, flagged_good = 0;
    for (size_t i = 1; i < guarded.results.size(); ++i) {
        const bool flagged = guarded.results[i].fallback;
        (i >= bad_from && i < bad_to ? flagged_bad : flagged_good) += flagged;
    }
    EXPECT_GE(flagged_bad, static_cast<int>(bad_to - bad_from) * 2 / 3);
    EXPECT_LE(flagged_good, static_cast<int>(log.sweeps.size()) / 50);
    EXPECT_EQ(guarded.counts.fallback, flagged_bad + flagged_good);
    EXPECT_GE(guarded.counts.retried, guarded.counts.fallback);
    // Handled: the guarded run stays near the truth where the classic one does not.
    EXPECT_LT(guarded_error.ate_rmse_mm, 150.0);
    EXPECT_GT(plain_error.ate_rmse_mm, 2.0 * guarded_error.ate_rmse_mm);
}

TEST(SlamGuards, TheSameLogAndSeedGiveTheSameBitsAndScores) {
    std::vector<TimedPose> truth;
    const SweepLog log = noisy_tour(&truth, 60, 90);
    const LoopRun a = run_loop(log, SlamSettings{});
    const LoopRun b = run_loop(log, SlamSettings{});
    ASSERT_EQ(a.poses.size(), b.poses.size());
    for (size_t i = 0; i < a.poses.size(); ++i) {
        ASSERT_EQ(a.poses[i].pose.x_mm, b.poses[i].pose.x_mm) << i;
        ASSERT_EQ(a.poses[i].pose.theta_degrees, b.poses[i].pose.theta_degrees) << i;
        ASSERT_EQ(a.results[i].score, b.results[i].score) << i;
    }
}

}  // namespace
}  // namespace tarnwick
