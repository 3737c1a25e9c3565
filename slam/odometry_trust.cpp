/*
 * Turns a history of per-sweep residuals into limits for the matching. OdometryTrust keeps the
 * residuals in a ring and reduces them to one drift figure, by root mean square or by quantile;
 * the trusted_* functions take such a figure and turn it into a bound or a prior's unit. A
 * negative drift means the ring is not yet full, and they then hand back the caller's own value.
 */
#include "slam/odometry_trust.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tarnwick {

OdometryTrust::OdometryTrust(int32_t blocks, int32_t sweeps)
    : blocks_(blocks > 0 ? static_cast<size_t>(blocks) : 0), sweeps_(sweeps > 0 ? static_cast<size_t>(sweeps) : 1) {
    residuals_.reserve(blocks_ * sweeps_);
}

void OdometryTrust::add(double residual_degrees) {
    const size_t kept = blocks_ * sweeps_;
    if (kept == 0) return;
    if (residuals_.size() < kept) {
        residuals_.push_back(residual_degrees);
    } else {
        // In a full ring next_ is the oldest entry, so it is the one overwritten.
        residuals_[next_] = residual_degrees;
        next_ = (next_ + 1) % kept;
    }
}

std::vector<double> OdometryTrust::block_sums() const {
    const size_t kept = blocks_ * sweeps_;
    if (kept == 0 || residuals_.size() < kept) return {};
    // Oldest first, so the blocks and their sums are the same however the
    // ring lies.
    std::vector<double> sums;
    sums.reserve(blocks_);
    for (size_t b = 0; b < blocks_; ++b) {
        double sum = 0.0;
        // With 2 blocks of 3 sweeps and next_ at 4, block 0 sums slots 4, 5, 0 and block 1 slots
        // 1, 2, 3.
        for (size_t i = 0; i < sweeps_; ++i) sum += residuals_[(next_ + (b * sweeps_) + i) % kept];
        sums.push_back(sum);
    }
    return sums;
}

double OdometryTrust::drift_degrees() const {
    const std::vector<double> sums = block_sums();
    if (sums.empty()) return -1.0;
    double squares = 0.0;
    for (const double sum : sums) squares += sum * sum;
    return std::sqrt(squares / static_cast<double>(sums.size()));
}

double OdometryTrust::block_sum_quantile(double q) const {
    std::vector<double> sums = block_sums();
    if (sums.empty()) return -1.0;
    for (double& sum : sums) sum = std::fabs(sum);
    std::sort(sums.begin(), sums.end());
    // For 10 blocks a q of 0.75 gives index 7; the min keeps q = 1 inside the vector.
    const size_t at = std::min(sums.size() - 1, static_cast<size_t>(q * static_cast<double>(sums.size())));
    return sums[at];
}

double trusted_turn_degrees(double drift_degrees, const OdometryTrustSettings& settings, double max_jump_degrees) {
    if (drift_degrees < 0.0) return max_jump_degrees;
    // The cap comes last, so max_jump_degrees wins even over the floor.
    return std::min(max_jump_degrees, std::max(settings.turn_floor_degrees, settings.turn_factor * drift_degrees));
}

namespace {

// The prior's heading unit the drift alone calls for: the drift of a block
// spread over its sweeps as a random walk's.
double drift_unit_degrees(double drift_degrees, const OdometryTrustSettings& settings) {
    // A block of 25 sweeps with a drift of 2 degrees gives 0.4 per sweep.
    const double per_sweep = drift_degrees / std::sqrt(static_cast<double>(settings.sweeps));
    return std::max(settings.prior_floor_degrees, settings.prior_factor * per_sweep);
}

}  // namespace

bool odometry_loose(double drift_degrees, const OdometryTrustSettings& settings) {
    return drift_degrees >= 0.0 && settings.prior_factor > 0.0 && settings.loose_degrees > 0.0 &&
           drift_unit_degrees(drift_degrees, settings) >= settings.loose_degrees;
}

double trusted_prior_degrees(double drift_degrees, double odometry_turn_degrees,
                             const OdometryTrustSettings& settings, double prior_degrees) {
    if (drift_degrees < 0.0 || !(settings.prior_factor > 0.0)) return prior_degrees;
    // Returned before the min below, so loose_degrees may exceed prior_degrees, and the turn adds
    // nothing.
    if (odometry_loose(drift_degrees, settings)) return settings.loose_degrees;
    const double unit = drift_unit_degrees(drift_degrees, settings) +
                        (settings.prior_per_turn * std::fabs(odometry_turn_degrees));
    return std::min(prior_degrees, unit);
}

double trusted_along_mm(double along_drift_mm, const OdometryTrustSettings& settings, double prior_xy_mm) {
    if (along_drift_mm < 0.0 || !(settings.along_factor > 0.0)) return prior_xy_mm;
    // The drift of a block spread over its sweeps as a random walk's.
    const double unit = (settings.along_factor * along_drift_mm) / std::sqrt(static_cast<double>(settings.sweeps));
    // With along_factor 2 and 25 sweeps, a drift of 100 mm gives 40 mm, then the floor and last
    // the cap apply.
    return std::min(prior_xy_mm, std::max(settings.along_floor_mm, unit));
}

}  // namespace tarnwick
