// How far odometry can be trusted, judged over many sweeps: the turn each
// sweep's match took from its odometry prediction, summed over blocks of
// consecutive sweeps. A matcher's heading errors against the map come and
// go, so they cancel in such sums; odometry's add up. Where the sums stay
// small, odometry has kept its heading, and a sweep's match may move little
// from it. The same sums of the match's step along the predicted heading
// tell how far odometry measures the distance driven.
#ifndef TARNWICK_SLAM_ODOMETRY_TRUST_H
#define TARNWICK_SLAM_ODOMETRY_TRUST_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnwick {

struct OdometryTrustSettings {
    int32_t blocks = 0;                  // blocks judged (0: no trust, nothing bounded)
    int32_t sweeps = 25;                 // sweeps in a block
    double turn_factor = 10.0;           // a retried sweep turns at most this times the drift
    double turn_floor_degrees = 3.0;     // but this much always
    double prior_factor = 0.0;           // the prior's heading unit: this times the drift per sweep (0: as set)
    double prior_floor_degrees = 0.3;    // but at least this
    double prior_per_turn = 0.0;         // and this much more per degree odometry turned
    double loose_degrees = 0.0;          // loose odometry: the drift alone calls for this unit or more (0: never)
    double along_factor = 0.0;           // the prior's unit along the heading: this times the along drift per sweep (0: as set)
    double along_floor_mm = 0.0;         // but at least this
};

class OdometryTrust {
public:
    OdometryTrust(int32_t blocks, int32_t sweeps);
    // The turn of a sweep's pose from its prediction (degrees, wrapped).
    void add(double residual_degrees);
    // The root mean square of the last `blocks` blocks' summed residuals;
    // -1 until blocks x sweeps residuals have been added.
    double drift_degrees() const;
    // The q-quantile (0..1) of the last `blocks` blocks' absolute summed
    // residuals; -1 until blocks x sweeps residuals have been added.
    double block_sum_quantile(double q) const;

private:
    // Each block's summed residuals, oldest first; none until the ring is full.
    std::vector<double> block_sums() const;

    size_t blocks_, sweeps_;
    std::vector<double> residuals_;  // a ring of the last blocks x sweeps
    size_t next_ = 0;
};

// The largest turn from the prediction a retried sweep may take for the
// drift (max_jump_degrees while there is none yet, and at most that).
double trusted_turn_degrees(double drift_degrees, const OdometryTrustSettings& settings, double max_jump_degrees);

// Odometry is loose when its drift alone calls for a heading unit of
// loose_degrees or more: it has drifted far more than the prior as set
// assumes, and must not hold the matches back in a turn.
bool odometry_loose(double drift_degrees, const OdometryTrustSettings& settings);

// The motion prior's heading unit for a sweep whose odometry turned
// odometry_turn_degrees: prior_degrees while there is no drift yet or no
// prior_factor, and never more than that; loose_degrees for loose
// odometry. Odometry goes wrong when it turns (wheels slip), so a turn
// widens the unit again.
double trusted_prior_degrees(double drift_degrees, double odometry_turn_degrees,
                             const OdometryTrustSettings& settings, double prior_degrees);

// The motion prior's unit along the predicted heading for the along drift
// (the upper quartile of the blocks' summed steps beyond odometry's):
// prior_xy_mm while there is none yet or no along_factor, and never more
// than that. The quartile, not the root mean square: a match that sticks
// along a corridor for some sweeps piles up a block sum of its own, and must
// not loosen the very prior that holds it; odometry that now and then
// measures nothing like the motion (FR079's counts on while the robot
// backs) shows in more than a quarter of the blocks.
double trusted_along_mm(double along_drift_mm, const OdometryTrustSettings& settings, double prior_xy_mm);

}  // namespace tarnwick

#endif  // TARNWICK_SLAM_ODOMETRY_TRUST_H
