// How far the loop trusts odometry's heading: the drift over blocks of
// sweeps, what it allows a retry and the motion prior, and the loop on a
// simulated tour whose laser sees the scene turned for a stretch (a glitch
// that a free retry follows): odometry that has kept its heading holds the
// retried sweeps near its prediction. And how far it trusts odometry's
// distance: the prior along the heading, and what the back end then leaves
// to it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "io/angles.h"
#include "io/sweep_log.h"
#include "sim/simulator.h"
#include "sim/world.h"
#include "slam/odometry_trust.h"
#include "slam/slam_loop.h"
#include "slam/slam_session.h"
#include "tests/support/simulated_log.h"

namespace tarnwick {
namespace {

double drift_of(const std::vector<double>& residuals, int32_t blocks, int32_t sweeps) {
    OdometryTrust trust(blocks, sweeps);
    for (const double r : residuals) trust.add(r);
    return trust.drift_degrees();
}

TEST(OdometryTrust, DriftIsTheRootMeanSquareOfTheBlocksSums) {
    const int32_t blocks = 4, sweeps = 6;
    const size_t full = static_cast<size_t>(blocks * sweeps);
    std::vector<double> alternating, biased, one_block_off, short_of_full(full - 1, 0.25);
    for (size_t i = 0; i < full; ++i) {
        alternating.push_back(i % 2 == 0 ? 0.5 : -0.5);       // a matcher's noise about the map
        biased.push_back(0.125);                              // odometry turning too little
        one_block_off.push_back(i >= 2 * sweeps && i < 3 * sweeps ? 0.5 : 0.0);
    }
    const struct {
        const char* what;
        const std::vector<double>& residuals;
        double drift;
    } cases[] = {
        {"not yet blocks x sweeps", short_of_full, -1.0},
        {"noise that cancels in every block", alternating, 0.0},
        {"a steady bias adds up", biased, 0.125 * sweeps},
        {"one block off", one_block_off, std::sqrt((3.0 * 3.0) / blocks)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DOUBLE_EQ(drift_of(c.residuals, blocks, sweeps), c.drift);
    }
    EXPECT_EQ(drift_of(biased, 0, sweeps), -1.0);  // no blocks: never a drift
}

TEST(OdometryTrust, OnlyTheLastBlocksCountAndTheRingsStartDoesNot) {
    const int32_t blocks = 3, sweeps = 5;
    std::mt19937_64 random(5);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> residuals;
    for (int32_t i = 0; i < 7 * blocks * sweeps + 4; ++i) residuals.push_back(noise(random));
    OdometryTrust trust(blocks, sweeps);
    for (size_t n = 0; n < residuals.size(); ++n) {
        trust.add(residuals[n]);
        if (n + 1 < static_cast<size_t>(blocks * sweeps)) continue;
        // The same bits as a new trust fed the last blocks x sweeps alone.
        const std::vector<double> last(residuals.begin() + static_cast<ptrdiff_t>(n + 1 - blocks * sweeps),
                                       residuals.begin() + static_cast<ptrdiff_t>(n + 1));
        ASSERT_EQ(trust.drift_degrees(), drift_of(last, blocks, sweeps)) << n;
    }
}

TEST(OdometryTrust, TheTurnAndThePriorFollowTheDriftWithinTheirBounds) {
    OdometryTrustSettings s;
    s.blocks = 8;
    s.sweeps = 25;
    s.turn_factor = 10.0;
    s.turn_floor_degrees = 3.0;
    s.prior_factor = 2.0;
    s.prior_floor_degrees = 0.3;
    s.prior_per_turn = 0.1;
    s.loose_degrees = 2.0;
    const double max_jump = 30.0, prior = 1.0;
    const struct {
        const char* what;
        double drift, odometry_turn, turn, prior;
        bool loose;
    } cases[] = {
        {"no drift yet", -1.0, 0.0, max_jump, prior, false},
        {"held heading: the floors", 0.1, 0.0, 3.0, 0.3, false},
        {"some drift", 0.5, 0.0, 5.0, 0.3, false},
        {"more drift", 1.0, 0.0, 10.0, 2.0 * (1.0 / 5.0), false},
        {"a turn widens the prior", 0.1, -4.0, 3.0, 0.3 + 0.4, false},
        {"a sharp turn: the prior as set", 0.1, 45.0, 3.0, prior, false},
        // The drift calls for 2 * 4.5 / 5 = 1.8 degrees: more than the prior
        // as set, less than loose.
        {"a drift beyond the prior, in a turn", 4.5, 10.0, max_jump, prior, false},
        {"loose: the drift calls for the loose unit", 5.0, 0.0, max_jump, 2.0, true},
        {"loose, in a sharp turn", 20.0, 45.0, max_jump, 2.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DOUBLE_EQ(trusted_turn_degrees(c.drift, s, max_jump), c.turn);
        EXPECT_DOUBLE_EQ(trusted_prior_degrees(c.drift, c.odometry_turn, s, prior), c.prior);
        EXPECT_EQ(odometry_loose(c.drift, s), c.loose);
    }
    s.loose_degrees = 0.0;  // never loose: the prior as set at most
    EXPECT_FALSE(odometry_loose(20.0, s));
    EXPECT_EQ(trusted_prior_degrees(20.0, 0.0, s, prior), prior);
    s.prior_factor = 0.0;  // the prior as set, whatever the drift
    EXPECT_EQ(trusted_prior_degrees(0.1, 0.0, s, prior), prior);
}

TEST(OdometryTrust, TheAlongUnitFollowsTheBlocksUpperQuartileWithinItsBounds) {
    // Four blocks of five sweeps whose sums are 1, -2, 3 and -4 (by
    // magnitude 1..4): the quantile takes magnitudes, in order.
    std::vector<double> residuals;
    for (const double sum : {1.0, -2.0, 3.0, -4.0}) {
        for (int32_t i = 0; i < 5; ++i) residuals.push_back(sum / 5.0);
    }
    OdometryTrust trust(4, 5);
    for (size_t i = 0; i + 1 < residuals.size(); ++i) trust.add(residuals[i]);
    EXPECT_EQ(trust.block_sum_quantile(0.75), -1.0);  // not yet blocks x sweeps
    trust.add(residuals.back());
    EXPECT_DOUBLE_EQ(trust.block_sum_quantile(0.75), 4.0);
    EXPECT_DOUBLE_EQ(trust.block_sum_quantile(0.5), 3.0);
    EXPECT_DOUBLE_EQ(trust.block_sum_quantile(0.0), 1.0);

    OdometryTrustSettings s;
    s.sweeps = 25;
    s.along_factor = 2.0;
    s.along_floor_mm = 20.0;
    const double prior_xy = 50.0;
    const struct {
        const char* what;
        double drift_mm, unit_mm;
    } cases[] = {
        {"no drift yet: the prior as set", -1.0, prior_xy},
        {"distance measured well: the floor", 25.0, 20.0},
        {"some drift: twice the drift per sweep", 100.0, 2.0 * 100.0 / 5.0},
        {"much drift: the prior as set at most", 1000.0, prior_xy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DOUBLE_EQ(trusted_along_mm(c.drift_mm, s, prior_xy), c.unit_mm);
    }
    s.along_factor = 0.0;  // off: the prior as set, whatever the drift
    EXPECT_EQ(trusted_along_mm(25.0, s, prior_xy), prior_xy);
}

// The built-in tour with good odometry; from sweep glitch_from on, for
// `glitch` sweeps, the laser's beams are read `shift` beams late, so the
// scene appears turned, and scattered so that the sweeps fit poorly.
SweepLog glitching_tour(std::vector<TimedPose>* truth, size_t glitch_from, size_t glitch, int32_t shift) {
    SimulatorSettings settings;
    settings.log_every = 4;
    settings.turn_scale_error = 0.0;
    settings.heading_drift_degrees_per_m = 0.0;
    settings.heading_noise_degrees_per_sqrt_m = 0.05;
    const Simulation sim = simulate(World::built_in(), built_in_path(), settings);
    *truth = sim.truth;
    SweepLog log = tarnwick_test::sweep_log_of(sim);
    std::mt19937_64 noise(3);
    std::normal_distribution<double> scatter(0.0, 100.0);
    for (size_t i = glitch_from; i < glitch_from + glitch && i < log.sweeps.size(); ++i) {
        const std::vector<int32_t>& seen = sim.sweeps[i].distances_mm;
        std::vector<int32_t>& read = log.sweeps[i].distances_mm;
        const size_t n = read.size();
        for (size_t b = 0; b < n; ++b) {
            const int32_t d = seen[(b + n - static_cast<size_t>(shift)) % n];
            read[b] = d > 0 ? static_cast<int32_t>(std::fmax(400.0, d + scatter(noise))) : d;
        }
    }
    return log;
}

TEST(OdometryTrust, OdometryThatKeptItsHeadingHoldsRetriedSweeps) {
    std::vector<TimedPose> truth;
    const size_t glitch_from = 70, glitch = 4;
    const SweepLog log = glitching_tour(&truth, glitch_from, glitch, 16);  // 12 degrees
    ASSERT_GT(log.sweeps.size(), glitch_from + 40);
    SlamSettings trusting;
    trusting.odometry_trust_blocks = 4;
    trusting.odometry_trust_sweeps = 10;
    SlamSettings untrusting = trusting;
    untrusting.odometry_trust_blocks = 0;
    struct Run {
        std::vector<TimedPose> poses;
        std::vector<SweepResult> results;
    };
    auto run = [&](const SlamSettings& settings) {
        SlamLoop loop(log.laser, settings);
        Run r;
        for (const Sweep& sweep : log.sweeps) {
            r.poses.push_back({sweep.timestamp_s, loop.step(sweep)});
            r.results.push_back(loop.last_result());
        }
        return r;
    };
    const Run held = run(trusting);
    const Run free = run(untrusting);
    // The largest heading error against the truth over the glitch.
    auto worst_heading_error = [&](const Run& r) {
        double worst = 0.0;
        for (size_t i = glitch_from; i < glitch_from + glitch; ++i) {
            worst = std::fmax(worst, std::fabs(wrap_degrees(r.poses[i].pose.theta_degrees -
                                                            truth[i].pose.theta_degrees)));
        }
        return worst;
    };
    int retried = 0;
    for (size_t i = glitch_from; i < glitch_from + glitch; ++i) {
        const SweepResult& s = held.results[i];
        // Trusted by then: the retries bounded, the prior held tighter.
        EXPECT_LT(s.trusted_turn_degrees, trusting.max_jump_degrees) << i;
        EXPECT_LT(s.prior_degrees, trusting.prior_degrees) << i;
        if (!s.retried) continue;
        ++retried;
        EXPECT_LE(std::fabs(wrap_degrees(s.pose.theta_degrees - s.predicted.theta_degrees)),
                  s.trusted_turn_degrees) << i;
    }
    EXPECT_GT(retried, 0) << "held near odometry, the glitch's sweeps fit poorly";
    for (size_t i = 1; i < free.results.size(); ++i) {
        EXPECT_EQ(free.results[i].trusted_turn_degrees, untrusting.max_jump_degrees) << i;
        EXPECT_EQ(free.results[i].prior_degrees, untrusting.prior_degrees) << i;
    }
    // Untrusted, the loop follows the turned scene; trusted, it keeps odometry's heading.
    const double held_error = worst_heading_error(held), free_error = worst_heading_error(free);
    std::printf("worst heading error over the glitch: trusted %.2f, untrusted %.2f degrees\n", held_error,
                free_error);
    EXPECT_GT(free_error, 2.0 * trusting.odometry_trust_turn_floor_degrees);
    EXPECT_LT(held_error, 1.0);
}

// A sweep whose match the front end held to odometry's heading carries
// odometry's turn already: the back end gets no second edge for it.
TEST(OdometryTrust, TheBackEndCountsAHeldTurnOnce) {
    std::vector<TimedPose> truth;
    const SweepLog log = glitching_tour(&truth, 0, 0, 0);
    SlamSettings trusting;
    trusting.odometry_trust_blocks = 4;
    trusting.odometry_trust_sweeps = 10;
    SlamSettings untrusting = trusting;
    untrusting.odometry_trust_blocks = 0;
    auto run = [&](const SlamSettings& settings) {
        LoopClosureSettings back_end;
        back_end.odometry_edges = true;
        SlamSession session(log.laser, settings, true, back_end);
        for (const Sweep& sweep : log.sweeps) session.step(sweep);
        session.finish();
        return session.loop_stats();
    };
    const LoopClosureStats trusted = run(trusting);
    const LoopClosureStats untrusted = run(untrusting);
    std::printf("odometry edges: trusted %d of %d keyframes, untrusted %d of %d\n", trusted.odometry_edges,
                trusted.keyframes, untrusted.odometry_edges, untrusted.keyframes);
    // Untrusted, every keyframe after the first window of them gets one.
    EXPECT_GT(untrusted.odometry_edges, untrusted.keyframes / 3);
    // Trusted, the held sweeps give none.
    EXPECT_LT(trusted.odometry_edges, untrusted.odometry_edges / 2);
}

// The built-in tour with odometry that measures distance well, a third too
// long, or well on a map whose pixels are too coarse for the unit it earns:
// only the first holds the match along the heading, and where it does the
// back end takes no edge of the odometry along a weak direction for that
// sweep (the front end's pose follows the wheels there already).
TEST(OdometryTrust, OdometryThatMeasuresTheDistanceHoldsTheMatchAlongTheHeading) {
    const struct {
        const char* what;
        double distance_scale_error;
        double floor_pixels;
        bool held;
    } cases[] = {
        {"distance measured well", 0.0, 0.5, true},
        {"distances a third too long", 0.33, 0.5, false},
        {"pixels of 40 mm, a floor of 2 of them above the prior as set", 0.0, 2.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimulatorSettings sim;
        sim.log_every = 4;
        sim.distance_scale_error = c.distance_scale_error;
        sim.distance_noise_mm_per_sqrt_m = 2.0;
        const Simulation run = simulate(World::built_in(), built_in_path(), sim);
        const SweepLog log = tarnwick_test::sweep_log_of(run);
        SlamSettings settings;
        settings.odometry_trust_blocks = 4;
        settings.odometry_trust_sweeps = 10;
        settings.odometry_trust_along_factor = 2.0;
        settings.odometry_trust_along_floor_pixels = c.floor_pixels;
        struct Run {
            std::vector<SweepResult> results;
            int32_t weak_edges;
        };
        auto run_with = [&](const SlamSettings& front_end) {
            LoopClosureSettings back_end;
            back_end.weak_probe_mm = 200.0;
            SlamSession session(log.laser, front_end, true, back_end);
            for (const Sweep& sweep : log.sweeps) session.step(sweep);
            session.finish();
            return Run{session.results(), session.loop_stats().weak_edges};
        };
        const Run along = run_with(settings);
        size_t held = 0, judged = 0;
        for (const SweepResult& r : along.results) {
            if (r.prior_along_mm <= 0.0) continue;  // the first sweep has no prior
            ++judged;
            EXPECT_LE(r.prior_along_mm, settings.prior_xy_mm);
            if (r.prior_along_mm < settings.prior_xy_mm) ++held;
        }
        ASSERT_GT(judged, 100u);
        if (!c.held) {
            EXPECT_EQ(held, 0u);
            continue;
        }
        // Once the blocks are full (40 sweeps), nearly every sweep.
        EXPECT_GT(held, judged * 3 / 4);
        SlamSettings unheld = settings;
        unheld.odometry_trust_along_factor = 0.0;
        const Run free = run_with(unheld);
        EXPECT_GT(free.weak_edges, 0);
        EXPECT_LT(along.weak_edges, free.weak_edges / 2) << "not held along: " << free.weak_edges;
    }
}

// The built-in tour, whose odometry misjudges every turn by a quarter
// (loose, once measured) or not at all, stalls for two sweeps in the middle
// of a turn: it reports no turn, then the turn it missed in one burst. Only
// loose odometry's bursts are searched again; odometry that has kept its
// heading is never loose, and its prior stays as trust makes it.
TEST(OdometryTrust, OnlyLooseOdometrysBurstsAreSearchedAgain) {
    const size_t from = 228, stalled = 2;  // sweeps 228-230 turn 18 degrees each
    for (const bool loose : {true, false}) {
        SCOPED_TRACE(loose ? "odometry misjudging turns by a quarter" : "odometry that keeps its heading");
        SimulatorSettings sim;
        sim.log_every = 4;
        sim.turn_scale_error = loose ? 0.25 : 0.0;
        sim.heading_drift_degrees_per_m = 0.0;
        sim.heading_noise_degrees_per_sqrt_m = 0.05;
        const Simulation run = simulate(World::built_in(), built_in_path(), sim);
        SweepLog log = tarnwick_test::sweep_log_of(run);
        ASSERT_GT(log.sweeps.size(), from + stalled + 10);
        for (size_t i = from; i < from + stalled; ++i) log.sweeps[i].odometry = log.sweeps[from - 1].odometry;
        SlamSettings settings;
        settings.odometry_trust_blocks = 4;
        settings.odometry_trust_sweeps = 10;
        SlamLoop loop(log.laser, settings);
        size_t loose_sweeps = 0, bursts = 0;
        for (size_t i = 0; i < log.sweeps.size(); ++i) {
            const Position pose = loop.step(log.sweeps[i]);
            const SweepResult& r = loop.last_result();
            if (r.prior_degrees == settings.odometry_trust_loose_degrees) ++loose_sweeps;
            if (r.burst) {
                ++bursts;
                EXPECT_TRUE(r.retried) << i;
            }
            if (loose && (i == from || i == from + stalled)) {
                // It stops short in a turn, then reports three sweeps' turn at once.
                EXPECT_TRUE(r.burst) << i;
            }
            if (loose && i == from + stalled + 1) {
                EXPECT_LT(std::fabs(wrap_degrees(pose.theta_degrees - run.truth[i].pose.theta_degrees)), 2.0);
            }
        }
        if (loose) {
            EXPECT_GT(loose_sweeps, log.sweeps.size() / 2);
        } else {
            EXPECT_EQ(loose_sweeps, 0u);
            EXPECT_EQ(bursts, 0u);
        }
    }
}

}  // namespace
}  // namespace tarnwick
