// The loop's guards on a simulated tour of the built-in floor whose laser
// goes bad for a stretch (ranges scattered by metres, as a dirty window or
// a wet floor gives): the classic loop draws the scattered sweeps and loses
// its way; the guarded loop must flag those sweeps, keep to odometry
// through them, and end near the truth.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/exact_math.h"
#include "io/evaluate.h"
#include "io/sweep_log.h"
#include "sim/simulator.h"
#include "sim/world.h"
#include "slam/slam_loop.h"
#include "tests/support/simulated_log.h"

namespace tarnwick {
namespace {

using tarnwick::exact::radians;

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
    SweepLog log = tarnwick_test::sweep_log_of(sim);
    std::mt19937_64 noise(99);
    std::normal_distribution<double> scatter(0.0, 1500.0);
    for (size_t i = bad_from; i < bad_to && i < log.sweeps.size(); ++i) {
        for (int32_t& d : log.sweeps[i].distances_mm) {
            if (d > 0) d = static_cast<int32_t>(std::fmax(400.0, d + scatter(noise)));
        }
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

// The odometry of sweeps from `at` on turned by turn_degrees and shifted by
// shift_mm to the left (in its frame at the sweep before) about the pose of the sweep
// before: it reports at that sweep a motion that did not happen, and
// moves consistently afterwards (as some robots' odometry does when a turn
// is stamped at the wrong time).
SweepLog with_false_motion(SweepLog log, size_t at, double turn_degrees, double shift_mm) {
    const Position pivot = log.sweeps[at - 1].odometry;
    const double turn = radians(turn_degrees);
    const double c = std::cos(turn), s = std::sin(turn);
    const double heading = radians(pivot.theta_degrees);
    for (size_t i = at; i < log.sweeps.size(); ++i) {
        Position& p = log.sweeps[i].odometry;
        const double dx = p.x_mm - pivot.x_mm, dy = p.y_mm - pivot.y_mm;
        p = Position{pivot.x_mm + (c * dx) - (s * dy) - (shift_mm * std::sin(heading)),
                     pivot.y_mm + (s * dx) + (c * dy) + (shift_mm * std::cos(heading)),
                     p.theta_degrees + turn_degrees};
    }
    return log;
}

// A turn or a jump that odometry reports but the robot did not make fits
// nothing near the prediction: the sweep is retried, and the retries find
// the robot again whether they start under the motion prior or not (the
// prior must not hold a sweep at a false prediction). Without the retries'
// second start, at the previous pose, none of these would recover.
TEST(SlamGuards, AFalseOdometryTurnIsRetriedAndOvercome) {
    std::vector<TimedPose> truth;
    const SweepLog clean = noisy_tour(&truth, 0, 0);
    const size_t at = 80;
    struct Case {
        const char* what;
        double turn_degrees;
        double shift_mm;
        bool fits_nothing;  // the prediction's basin is out of the grid's reach
    };
    const Case cases[] = {
        {"a false turn to the left", 25.0, 0.0, true},
        {"a false turn to the right", -40.0, 0.0, true},
        {"a false jump to the left", 0.0, 500.0, false},
        {"a false turn and a jump to the right", 15.0, -300.0, true},
    };
    const Evaluation clean_error = evaluate(run_loop(clean, SlamSettings{}).poses, truth);
    for (const Case& c : cases) {
        for (const bool with_prior : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (with_prior ? ", retries under the prior" : ", free retries"));
            const SweepLog log = with_false_motion(clean, at, c.turn_degrees, c.shift_mm);
            SlamSettings settings;
            settings.retry_with_prior = with_prior;
            const LoopRun r = run_loop(log, settings);
            if (c.fits_nothing) {
                EXPECT_TRUE(r.results[at].retried);
            }
            EXPECT_FALSE(r.results[at].fallback);
            // A few sweeps on, the estimate has moved as the robot did since
            // the sweep before the false motion, not as odometry says.
            const size_t later = at + 5;
            const double true_step = std::hypot(truth[later].pose.x_mm - truth[at - 1].pose.x_mm,
                                                truth[later].pose.y_mm - truth[at - 1].pose.y_mm);
            const double step = std::hypot(r.poses[later].pose.x_mm - r.poses[at - 1].pose.x_mm,
                                           r.poses[later].pose.y_mm - r.poses[at - 1].pose.y_mm);
            EXPECT_NEAR(step, true_step, 100.0);
            EXPECT_NEAR(r.poses[later].pose.theta_degrees - r.poses[at - 1].pose.theta_degrees,
                        truth[later].pose.theta_degrees - truth[at - 1].pose.theta_degrees, 1.5);
            const Evaluation error = evaluate(r.poses, truth);
            EXPECT_LT(error.ate_rmse_mm, clean_error.ate_rmse_mm + 100.0);
        }
    }
}

}  // namespace
}  // namespace tarnwick
