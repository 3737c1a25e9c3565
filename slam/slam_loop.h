// The SLAM loop over a log, the same loop as examples/tarnwick_slam.m with
// the same order of double operations, so both give the same poses and the
// same map to the last bit. Per sweep, in time order:
//   1. scan_update with the sweep's distances and the robot's velocities;
//   2. predict: the previous estimate plus the odometry increment since the
//      last sweep, taken in the previous odometry pose's own frame and
//      applied at the estimate, so odometry's heading drift does not bend it;
//   3. rmhc_position_search from the prediction (its threaded form, which
//      finds the same pose on any number of threads);
//   4. map_update at the pose found.
// The first sweep is integrated at the start pose without a search.
//
// That is the classic loop (SlamSettings::classic). By default the loop
// also guards the search: every sweep's match is scored
// (distance_scan_to_map at the pose found, at the prediction, and the
// median of recent sweeps); a match much worse than recent ones, or a pose
// that jumps implausibly far from the prediction, is searched again wider
// and longer from the prediction, and when that does not give a plausible,
// good match the prediction (odometry) is kept and the sweep is not drawn
// into the map. SweepResult reports what happened to each sweep.
#ifndef TARNWICK_SLAM_SLAM_LOOP_H
#define TARNWICK_SLAM_SLAM_LOOP_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/brennic.h"
#include "core/threaded_search.h"
#include "io/angles.h"
#include "slam/local_icp.h"
#include "slam/match_fit.h"
#include "slam/odometry_trust.h"
#include "slam/slam_defaults.h"
#include "slam/weak_direction.h"
#include "io/sweep_log.h"

namespace tarnwick {

struct SlamSettings {
    int32_t map_size_pixels = defaults::map_size_pixels;
    double map_size_meters = defaults::map_size_meters;
    int32_t quality = defaults::quality;
    double hole_width_mm = defaults::hole_width_mm;
    double deviation_xy_mm = defaults::deviation_xy_mm;
    double deviation_theta_degrees = defaults::deviation_theta_degrees;
    int32_t iteration_limit = defaults::iteration_limit;
    int32_t seed = defaults::seed;
    int32_t span = defaults::span;
    // The start pose; x and y default to the map's centre.
    std::optional<double> start_x_mm;
    std::optional<double> start_y_mm;
    double start_theta_degrees = 0.0;
    // Threads for the search (slam/thread_setting.h): 0 takes TARNWICK_THREADS
    // or every hardware thread. Never changes a result.
    int32_t threads = 0;
    // Today's loop exactly, bit for bit (no scores, no retries, no fallback).
    bool classic = false;
    // The guards of the search (see the top of this file).
    int32_t searches = defaults::searches;
    double poor_match_ratio = defaults::poor_match_ratio;
    double max_jump_mm = defaults::max_jump_mm;
    double max_jump_degrees = defaults::max_jump_degrees;
    double retry_deviation_factor = defaults::retry_deviation_factor;
    int32_t retry_iteration_factor = defaults::retry_iteration_factor;
    int32_t max_skipped_sweeps = defaults::max_skipped_sweeps;
    // A sweep whose loose odometry (slam/odometry_trust.h) turns more than
    // this beyond the previous sweep's matched turn is searched again (0:
    // never): odometry that stalled reports the turn it missed in one burst.
    double odometry_burst_degrees = defaults::odometry_burst_degrees;
    // The grid search before the hill climbs (0 levels: none).
    int32_t grid_levels = defaults::grid_levels;
    int32_t grid_steps = defaults::grid_steps;
    double grid_half_width_mm = defaults::grid_half_width_mm;
    double grid_half_turn_degrees = defaults::grid_half_turn_degrees;
    double refine_deviation_factor = defaults::refine_deviation_factor;
    // The sub-pixel search after the hill climbs (0 levels: none).
    int32_t subpixel_levels = defaults::subpixel_levels;
    double subpixel_reach_pixels = defaults::subpixel_reach_pixels;
    double subpixel_reach_degrees = defaults::subpixel_reach_degrees;
    // The motion prior of the grid search and its refinement.
    double prior_weight = defaults::prior_weight;
    double prior_xy_mm = defaults::prior_xy_mm;
    double prior_degrees = defaults::prior_degrees;
    // Retries first held by the motion prior, free of it only when that
    // gives no good match (false: the free retries alone).
    bool retry_with_prior = defaults::retry_with_prior != 0;
    // How far odometry's heading is trusted (slam/odometry_trust.h; 0
    // blocks: not at all, the guards and the prior as set).
    int32_t odometry_trust_blocks = defaults::odometry_trust_blocks;
    int32_t odometry_trust_sweeps = defaults::odometry_trust_sweeps;
    double odometry_trust_turn_factor = defaults::odometry_trust_turn_factor;
    double odometry_trust_turn_floor_degrees = defaults::odometry_trust_turn_floor_degrees;
    double odometry_trust_prior_factor = defaults::odometry_trust_prior_factor;
    double odometry_trust_prior_floor_degrees = defaults::odometry_trust_prior_floor_degrees;
    double odometry_trust_prior_per_turn = defaults::odometry_trust_prior_per_turn;
    double odometry_trust_loose_degrees = defaults::odometry_trust_loose_degrees;
    // How far odometry measures the distance driven (the same blocks): the
    // prior's unit along the predicted heading (0 factor: prior_xy_mm).
    double odometry_trust_along_factor = defaults::odometry_trust_along_factor;
    double odometry_trust_along_floor_pixels = defaults::odometry_trust_along_floor_pixels;
    // The pose refined by point-to-line ICP against the recent sweeps' points
    // (slam/local_icp.h; 0 sweeps: not refined), taken only when the map
    // scores it at most local_icp_score_tolerance worse than the search's.
    int32_t local_icp_sweeps = defaults::local_icp_sweeps;
    double local_icp_spacing_mm = defaults::local_icp_spacing_mm;
    double local_icp_spacing_degrees = defaults::local_icp_spacing_degrees;
    double local_icp_hold = defaults::local_icp_hold;
    double local_icp_score_tolerance = defaults::local_icp_score_tolerance;
    // Along the direction the match cannot pin (slam/weak_direction.h, read
    // with probes weak_probe_mm from the pose; 0: never), the pose moves to
    // odometry's prediction, fully where the score is flat along it, not at
    // all from a curvature ratio of weak_max_ratio up.
    double weak_probe_mm = defaults::weak_probe_mm;
    double weak_max_ratio = defaults::weak_max_ratio;
    double weak_weight = defaults::weak_weight;  // odometry's share where flat (1: all of it)
    // The largest side, in pixels, of a map explored_sized chooses.
    int32_t max_map_pixels = defaults::max_map_pixels;
};

// What the loop did with one sweep.
struct SweepResult {
    Position pose{};       // the pose returned by step()
    Position predicted{};  // the odometry prediction the search started from
    // distance_scan_to_map at the pose and at the prediction (lower is
    // better; -1 when no obstacle point falls on the map); the fit to the
    // explored map at the pose (match_fit.h), and the median of the recent
    // sweeps' explored fits that a match is judged against (-1 before there
    // are enough).
    int32_t score = -1;
    int32_t predicted_score = -1;
    MatchFit fit{};
    int32_t recent_score = -1;
    // How far odometry's heading was trusted (slam/odometry_trust.h): the
    // turn from the prediction a retry could take, and the motion prior's
    // heading unit.
    double trusted_turn_degrees = 0.0;
    double prior_degrees = 0.0;
    double prior_along_mm = 0.0;  // the motion prior's unit along the predicted heading
    bool refined = false;   // the pose was refined against the recent sweeps' points
    // The weak direction's curvature ratio at the matched pose (-1: not
    // read), and whether the pose was moved along it to the prediction.
    double weak_ratio = -1.0;
    bool held_along_weak = false;
    // The weak direction at the pose returned, read with the probe that
    // probe_weak_direction() set, before the sweep was drawn (ratio -1: not
    // read, or a fallback sweep).
    WeakDirection weak{};
    bool retried = false;   // the first search was poor or jumped: searched again
    bool burst = false;     // searched again for loose odometry's burst of a turn
    bool fallback = false;  // no good match: the prediction kept, the sweep not drawn
    bool integrated = true; // the sweep was drawn into the map
};

// Counts over the run.
struct SweepCounts {
    int64_t refined = 0;
    int64_t held_along_weak = 0;
    int64_t retried = 0;
    int64_t fallback = 0;
};

// Throws std::invalid_argument naming the setting that the core cannot work
// with for this laser (map size, quality, a hole width under three pixels,
// which could leave a ray without error gradient, and so on).
void check_settings(const SlamSettings& settings, const Laser& laser);

// The start pose: the settings' own x and y, else the map's centre (the
// map's frame begins at its corner pixel, so negative coordinates would fall
// off it).
Position start_pose(const SlamSettings& settings);

// The odometry increment from one laser odometry pose to the next, in the
// first pose's own frame: forward, to the left, and the turn.
struct OdometryStep {
    double forward_mm;
    double left_mm;
    double turn_degrees;
};
OdometryStep odometry_step(const Position& from, const Position& to);

// The estimate moved by an odometry increment taken in its own frame.
Position predict_pose(const Position& estimate, const OdometryStep& step);

// The velocities handed to scan_update: the log's own where it has them,
// else the increment over the time since the previous sweep (0 for the
// first sweep and when no time has passed).
struct Velocities {
    double speed_mm_per_s;
    double turn_rate_degrees_per_s;
};
Velocities sweep_velocities(const Sweep& sweep, const OdometryStep& step, double dt_s);

// Time spent in each core stage, in seconds.
struct StageTimes {
    double scan_update_s = 0.0;
    double search_s = 0.0;
    double map_update_s = 0.0;
};

class SlamLoop {
public:
    // Throws std::invalid_argument for settings check_settings refuses, and
    // tarnwick::Error (core/tarnwick.hpp) when the core cannot go on.
    SlamLoop(const Laser& laser, const SlamSettings& settings);
    ~SlamLoop();
    SlamLoop(const SlamLoop&) = delete;
    SlamLoop& operator=(const SlamLoop&) = delete;

    // Runs the loop on the next sweep and returns the pose found. Throws
    // std::invalid_argument for a sweep whose velocities or predicted pose
    // would not be finite.
    Position step(const Sweep& sweep);

    const Map& map() const { return map_; }
    // Frees the map's pixels once the run no longer needs them (a map drawn
    // again from optimised poses replaces it); map() is empty afterwards.
    void release_map();
    // The last sweep's scan, as the core made it (robot frame).
    const Scan& scan() const { return scan_; }
    const Laser& laser() const { return laser_; }
    // True when the pose's pixel lies on the map.
    bool on_map(const Position& pose) const;
    int64_t points() const { return points_; }
    const StageTimes& times() const { return times_; }
    // What the last step() did, and the counts so far.
    const SweepResult& last_result() const { return last_; }
    const SweepCounts& counts() const { return counts_; }
    // From the next sweep on, reads the weak direction at each matched pose
    // with probes probe_mm (0: not read) into SweepResult::weak, for the
    // back end; no pose changes.
    void probe_weak_direction(double probe_mm) { weak_probe_mm_ = probe_mm; }
    // The threads the search runs on, the loop's own included.
    int32_t thread_count() const { return tarnwick_threads_count(threads_); }

private:
    Position guarded_search(const Position& predicted);
    // rmhc_position_search from `from` on the loop's map, scan, Randomizer and threads.
    Position search(const Position& from, double deviation_xy_mm, double deviation_theta_degrees,
                    int32_t iteration_limit);

    Laser laser_;
    SlamSettings settings_;
    Map map_{};
    Scan scan_{};
    Randomizer* randomizer_ = nullptr;
    TarnwickThreads* threads_ = nullptr;  // none when the search runs on one thread
    bool first_ = true;
    Position estimate_{};
    double matched_turn_degrees_ = 0.0;  // the last sweep's turn from the one before
    Position previous_odometry_{};
    double previous_timestamp_s_ = 0.0;
    int64_t points_ = 0;
    StageTimes times_;
    SweepResult last_;
    SweepCounts counts_;
    std::vector<int32_t> recent_scores_;  // a ring of the last accepted scores
    size_t recent_next_ = 0;
    int32_t skipped_in_a_row_ = 0;
    double weak_probe_mm_ = 0.0;
    OdometryTrust trust_;        // the sweeps' turns from their predictions
    OdometryTrust along_trust_;  // their steps beyond the predictions, along the predicted heading
    LocalIcp local_icp_;   // the recent sweeps' points
};

// The bounding box of the log's odometry relative to its first sweep, turned
// so that the first sweep heads start_theta_degrees (the map's axes); it
// always holds the first sweep (0, 0).
struct OdometryBox {
    double low_x_mm = 0.0;
    double high_x_mm = 0.0;
    double low_y_mm = 0.0;
    double high_y_mm = 0.0;
};
OdometryBox odometry_box(const SweepLog& log, double start_theta_degrees);

// The settings with a map large enough for the log: the odometry's extent
// around the start plus the laser's reach and a margin for drift, at the
// settings' own resolution, with the start at the new map's centre (any
// start x and y of the settings are dropped).
SlamSettings auto_sized(const SweepLog& log, SlamSettings settings);

// The same from what the log explores: the odometry's bounding box in the
// map's axes, with a tenth of its extent for drift, the no-echo reach (at
// most 20 m) and two metres on every side, centred on the map (the start
// x and y of the result place the first sweep in it). At most
// max_map_pixels on a side: a larger site gets a coarser resolution.
SlamSettings explored_sized(const SweepLog& log, SlamSettings settings);

}  // namespace tarnwick

#endif  // TARNWICK_SLAM_SLAM_LOOP_H
