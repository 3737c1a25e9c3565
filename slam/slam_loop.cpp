#include "slam/slam_loop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/exact_math.h"
#include "core/layout_calls.h"
#include "core/tarnwick.hpp"
#include "io/angles.h"
#include "slam/grid_search.h"
#include "slam/match_fit.h"
#include "slam/sweep_scan.h"
#include "slam/thread_setting.h"
#include "slam/weak_direction.h"

namespace tarnwick {

namespace {

double seconds_since(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void require(bool condition, const std::string& message) {
    if (!condition) throw std::invalid_argument(message);
}

OdometryTrustSettings trust_settings(const SlamSettings& s) {
    OdometryTrustSettings t;
    t.blocks = s.odometry_trust_blocks;
    t.sweeps = s.odometry_trust_sweeps;
    t.turn_factor = s.odometry_trust_turn_factor;
    t.turn_floor_degrees = s.odometry_trust_turn_floor_degrees;
    t.prior_factor = s.odometry_trust_prior_factor;
    t.prior_floor_degrees = s.odometry_trust_prior_floor_degrees;
    t.prior_per_turn = s.odometry_trust_prior_per_turn;
    t.loose_degrees = s.odometry_trust_loose_degrees;
    t.along_factor = s.odometry_trust_along_factor;
    return t;
}

LocalIcpSettings local_icp_settings(const SlamSettings& s) {
    LocalIcpSettings l;
    l.sweeps = s.local_icp_sweeps;
    l.spacing_mm = s.local_icp_spacing_mm;
    l.spacing_degrees = s.local_icp_spacing_degrees;
    l.hold_points = s.local_icp_hold;
    return l;
}

// The grid search and motion prior of the settings.
GridSearchSettings grid_settings(const SlamSettings& s) {
    GridSearchSettings grid;
    grid.half_width_mm = s.grid_half_width_mm;
    grid.half_turn_degrees = s.grid_half_turn_degrees;
    grid.steps = s.grid_steps;
    grid.levels = s.grid_levels;
    grid.prior_weight = s.prior_weight;
    grid.prior_xy_mm = s.prior_xy_mm;
    grid.prior_degrees = s.prior_degrees;
    return grid;
}

}  // namespace

void check_settings(const SlamSettings& s, const Laser& laser) {
    require(s.map_size_pixels >= 1 && s.map_size_pixels <= TARNWICK_MAX_MAP_PIXELS,
            "the map size " + std::to_string(s.map_size_pixels) + " pixels must lie between 1 and " +
                std::to_string(TARNWICK_MAX_MAP_PIXELS));
    require(std::isfinite(s.map_size_meters) && s.map_size_meters > 0.0,
            "the map size in metres must be positive and finite");
    require(s.quality >= 0 && s.quality <= TARNWICK_MAX_QUALITY,
            "the quality " + std::to_string(s.quality) + " must lie in 0.." + std::to_string(TARNWICK_MAX_QUALITY));
    const double pixels_per_mm = s.map_size_pixels / (s.map_size_meters * 1000.0);
    // Half the hole width must reach a pixel beyond the obstacle along any
    // ray, diagonal ones included, or the core stops on a ray without error
    // gradient: three pixels of hole width are enough.
    require(std::isfinite(s.hole_width_mm) && s.hole_width_mm * pixels_per_mm >= 3.0,
            "the hole width " + std::to_string(s.hole_width_mm) + " mm must span at least three map pixels (" +
                std::to_string(3.0 / pixels_per_mm) + " mm)");
    require(std::isfinite(s.deviation_xy_mm) && s.deviation_xy_mm >= 0.0,
            "the x/y deviation must be finite and not negative");
    require(std::isfinite(s.deviation_theta_degrees) && s.deviation_theta_degrees >= 0.0,
            "the heading deviation must be finite and not negative");
    require(s.iteration_limit >= 0, "the iteration limit must not be negative");
    require(s.span >= 1 && int64_t{s.span} * laser.scan_size <= 100000000,
            "the span " + std::to_string(s.span) + " must be at least 1 and leave scan_size x span manageable");
    // A free point at distance 0 has no direction for the ray integration.
    require(laser.distance_no_detection_mm >= 1.0, "the no-echo distance must be at least 1 mm");
    require(laser.distance_no_detection_mm < 2147483648.0,
            "the no-echo distance must fit a 32-bit number of millimetres");
    // Bounded as a log's poses are, so that the loop's arithmetic stays finite.
    for (const auto& coordinate : {s.start_x_mm, s.start_y_mm}) {
        require(!coordinate || std::fabs(*coordinate) <= kMaxLogMagnitude,
                "the start pose must be finite, within 1e15 mm");
    }
    require(std::fabs(s.start_theta_degrees) <= kMaxLogMagnitude,
            "the start heading must be finite, within 1e15 degrees");
    require(s.searches >= 1 && s.searches <= 64, "the searches per sweep must lie in 1..64");
    require(std::isfinite(s.poor_match_ratio) && s.poor_match_ratio >= 1.0,
            "the poor-match ratio must be finite and at least 1");
    require(std::isfinite(s.max_jump_mm) && s.max_jump_mm >= 0.0 && std::isfinite(s.max_jump_degrees) &&
                s.max_jump_degrees >= 0.0,
            "the largest plausible jump must be finite and not negative");
    require(std::isfinite(s.retry_deviation_factor) && s.retry_deviation_factor >= 1.0,
            "the retry's widening must be finite and at least 1");
    require(s.retry_iteration_factor >= 1 && int64_t{s.iteration_limit} * s.retry_iteration_factor <= 2147483647,
            "the retry's iteration factor must be at least 1 and keep the iterations within 32 bits");
    require(s.max_skipped_sweeps >= 0, "the skipped sweeps in a row must not be negative");
    require(std::isfinite(s.odometry_burst_degrees) && s.odometry_burst_degrees >= 0.0,
            "the odometry's burst must be finite and not negative");
    require(s.grid_levels >= 0 && s.grid_levels <= 8, "the grid search's levels must lie in 0..8");
    require(s.grid_steps >= 1 && s.grid_steps <= 20, "the grid search's steps must lie in 1..20");
    require(std::isfinite(s.grid_half_width_mm) && s.grid_half_width_mm >= 0.0 &&
                std::isfinite(s.grid_half_turn_degrees) && s.grid_half_turn_degrees >= 0.0,
            "the grid search's reach must be finite and not negative");
    require(std::isfinite(s.refine_deviation_factor) && s.refine_deviation_factor > 0.0,
            "the refinement's deviation factor must be finite and positive");
    require(s.subpixel_levels >= 0 && s.subpixel_levels <= 8, "the sub-pixel search's levels must lie in 0..8");
    require(std::isfinite(s.subpixel_reach_pixels) && s.subpixel_reach_pixels >= 0.0 &&
                std::isfinite(s.subpixel_reach_degrees) && s.subpixel_reach_degrees >= 0.0,
            "the sub-pixel search's reach must be finite and not negative");
    require(std::isfinite(s.prior_weight) && s.prior_weight >= 0.0 && std::isfinite(s.prior_xy_mm) &&
                s.prior_xy_mm > 0.0 && std::isfinite(s.prior_degrees) && s.prior_degrees > 0.0,
            "the motion prior's weight must be finite and not negative, its units finite and positive");
    require(s.odometry_trust_blocks >= 0 && s.odometry_trust_blocks <= 1000 && s.odometry_trust_sweeps >= 1 &&
                s.odometry_trust_sweeps <= 10000,
            "odometry's trust needs 0..1000 blocks of 1..10000 sweeps");
    for (const double v : {s.odometry_trust_turn_factor, s.odometry_trust_turn_floor_degrees,
                           s.odometry_trust_prior_factor, s.odometry_trust_prior_floor_degrees,
                           s.odometry_trust_prior_per_turn, s.odometry_trust_loose_degrees,
                           s.odometry_trust_along_factor, s.odometry_trust_along_floor_pixels}) {
        require(std::isfinite(v) && v >= 0.0, "odometry's trust factors and floors must be finite and not negative");
    }
    require(s.local_icp_sweeps >= 0 && s.local_icp_sweeps <= 1000, "the local ICP's sweeps must lie in 0..1000");
    for (const double v : {s.local_icp_spacing_mm, s.local_icp_spacing_degrees, s.local_icp_hold,
                           s.local_icp_score_tolerance}) {
        require(std::isfinite(v) && v >= 0.0,
                "the local ICP's spacing, hold and score tolerance must be finite and not negative");
    }
    require(std::isfinite(s.weak_probe_mm) && s.weak_probe_mm >= 0.0 && std::isfinite(s.weak_max_ratio) &&
                s.weak_max_ratio >= 0.0 && s.weak_max_ratio <= 1.0 && std::isfinite(s.weak_weight) &&
                s.weak_weight >= 0.0 && s.weak_weight <= 1.0,
            "the weak direction's probe must be finite and not negative, its ratio and weight in 0..1");
}

Position start_pose(const SlamSettings& settings) {
    const double centre_mm = (settings.map_size_meters * 1000.0) / 2.0;
    return Position{settings.start_x_mm.value_or(centre_mm), settings.start_y_mm.value_or(centre_mm),
                    settings.start_theta_degrees};
}

OdometryStep odometry_step(const Position& from, const Position& to) {
    const double dx = to.x_mm - from.x_mm;
    const double dy = to.y_mm - from.y_mm;
    const double theta = exact::radians(from.theta_degrees);
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    // The world increment rotated back by the previous odometry heading.
    return OdometryStep{(c * dx) + (s * dy), (c * dy) - (s * dx),
                        wrap_degrees(to.theta_degrees - from.theta_degrees)};
}

Position predict_pose(const Position& estimate, const OdometryStep& step) {
    const double theta = exact::radians(estimate.theta_degrees);
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    // The robot-frame increment rotated by the estimate's heading.
    return Position{estimate.x_mm + ((c * step.forward_mm) - (s * step.left_mm)),
                    estimate.y_mm + ((s * step.forward_mm) + (c * step.left_mm)),
                    estimate.theta_degrees + step.turn_degrees};
}

Velocities sweep_velocities(const Sweep& sweep, const OdometryStep& step, double dt_s) {
    Velocities v{0.0, 0.0};
    if (dt_s > 0.0) {
        v.speed_mm_per_s = step.forward_mm / dt_s;
        v.turn_rate_degrees_per_s = step.turn_degrees / dt_s;
    }
    if (sweep.speed_mm_per_s) v.speed_mm_per_s = *sweep.speed_mm_per_s;
    if (sweep.turn_rate_degrees_per_s) v.turn_rate_degrees_per_s = *sweep.turn_rate_degrees_per_s;
    return v;
}

SlamLoop::SlamLoop(const Laser& laser, const SlamSettings& settings)
    : laser_(laser),
      settings_(settings),
      trust_(settings.odometry_trust_blocks, settings.odometry_trust_sweeps),
      along_trust_(settings.odometry_trust_blocks, settings.odometry_trust_sweeps),
      local_icp_(local_icp_settings(settings)) {
    check_settings(settings, laser);
    const int32_t thread_count = resolve_thread_count(settings.threads);  // may throw: before any record
    // The core's conditions as tarnwick::Error; a failed record owns nothing.
    throw_on_failure(tarnwick_map_init_checked(&map_, settings.map_size_pixels, settings.map_size_meters));
    const TarnwickStatus scan_status = init_scan_checked(&scan_, laser_, settings.span);
    const TarnwickStatus random_status =
        scan_status == TARNWICK_OK ? tarnwick_random_new_checked(settings.seed, &randomizer_) : scan_status;
    if (random_status != TARNWICK_OK) {
        scan_free(&scan_);
        map_free(&map_);
        throw_on_failure(random_status);
    }
    if (thread_count > 1) {
        threads_ = tarnwick_threads_new(thread_count);
    }
}

SlamLoop::~SlamLoop() {
    tarnwick_threads_free(threads_);
    random_free(randomizer_);
    scan_free(&scan_);
    map_free(&map_);
}

void SlamLoop::release_map() {
    map_free(&map_);
    map_.pixels = nullptr;
}

bool SlamLoop::on_map(const Position& pose) const {
    const double column = exact::half_up(map_.scale_pixels_per_mm * pose.x_mm);
    const double row = exact::half_up(map_.scale_pixels_per_mm * pose.y_mm);
    return column >= 0.0 && column < map_.size_pixels && row >= 0.0 && row < map_.size_pixels;
}

Position SlamLoop::step(const Sweep& sweep) {
    const OdometryStep increment =
        first_ ? OdometryStep{0.0, 0.0, 0.0} : odometry_step(previous_odometry_, sweep.odometry);
    const double dt_s = first_ ? 0.0 : sweep.timestamp_s - previous_timestamp_s_;
    const Velocities velocities = sweep_velocities(sweep, increment, dt_s);

    // Velocities derived over a tiny time step can overflow; the core would
    // turn them into points that are not finite.
    require(std::fabs(velocities.speed_mm_per_s) <= kMaxLogMagnitude &&
                std::fabs(velocities.turn_rate_degrees_per_s) <= kMaxLogMagnitude,
            "the velocities (" + std::to_string(velocities.speed_mm_per_s) + " mm/s, " +
                std::to_string(velocities.turn_rate_degrees_per_s) + " degrees/s over " + std::to_string(dt_s) +
                " s since the sweep before) are beyond 1e15");

    auto clock = std::chrono::steady_clock::now();
    scan_sweep(scan_, laser_, sweep, settings_.hole_width_mm, velocities.speed_mm_per_s,
               velocities.turn_rate_degrees_per_s);
    times_.scan_update_s += seconds_since(clock);

    clock = std::chrono::steady_clock::now();
    last_ = SweepResult{};
    if (first_) {
        estimate_ = start_pose(settings_);
        last_.predicted = estimate_;
    } else {
        const Position predicted = predict_pose(estimate_, increment);
        require(std::isfinite(predicted.x_mm) && std::isfinite(predicted.y_mm) &&
                    std::isfinite(predicted.theta_degrees),
                "the odometry moves the pose beyond what can be computed with");
        if (settings_.classic) {
            last_.predicted = predicted;
            estimate_ = search(last_.predicted, settings_.deviation_xy_mm, settings_.deviation_theta_degrees,
                               settings_.iteration_limit);
        } else {
            estimate_ = guarded_search(predicted);
        }
    }
    last_.pose = estimate_;
    times_.search_s += seconds_since(clock);

    clock = std::chrono::steady_clock::now();
    if (last_.integrated) {
        throw_on_failure(
            tarnwick_map_update_checked(&map_, &scan_, estimate_, settings_.quality, settings_.hole_width_mm));
    }
    times_.map_update_s += seconds_since(clock);
    // The sweep's points join the recent ones at the pose it was drawn at;
    // a sweep at odometry's prediction is no evidence.
    if (!settings_.classic && last_.integrated && !last_.fallback) local_icp_.add(scan_, estimate_);

    points_ += scan_.point_count;
    first_ = false;
    previous_odometry_ = sweep.odometry;
    previous_timestamp_s_ = sweep.timestamp_s;
    return estimate_;
}

Position SlamLoop::search(const Position& from, double deviation_xy_mm, double deviation_theta_degrees,
                          int32_t iteration_limit) {
    // The threaded search: rmhc_position_search's pose and Randomizer state
    // on any number of threads.
    return rmhc_position_search_threaded(from, &map_, &scan_, deviation_xy_mm, deviation_theta_degrees,
                                         iteration_limit, randomizer_, threads_);
}

Position SlamLoop::guarded_search(const Position& predicted) {
    SweepResult& r = last_;
    r.predicted = predicted;
    r.predicted_score = distance_scan_to_map(&map_, &scan_, predicted);
    if (recent_scores_.size() >= 8) {
        std::vector<int32_t> sorted = recent_scores_;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<ptrdiff_t>(sorted.size() / 2), sorted.end());
        r.recent_score = sorted[sorted.size() / 2];
    }
    // A match is good when it fits the explored map not much worse than the
    // recent sweeps did (a sweep that sees mostly new places cannot be
    // judged and passes), and plausible when it stays near where its search
    // began.
    auto good = [&](const Position& pose) {
        const MatchFit fit = match_fit(map_, scan_, pose);
        if (r.recent_score < 0 || fit.explored_points < std::max(10, fit.map_points / 4)) return true;
        return fit.explored_score <= settings_.poor_match_ratio * r.recent_score;
    };
    // Odometry that has kept its heading holds the prior's heading tighter,
    // and bounds the turn a retry may take from the prediction; odometry
    // that has measured the distance well holds the prior tighter along
    // the heading, where a bare corridor lets the match slip (but not
    // below a share of a map pixel: the match tells no finer).
    OdometryTrustSettings trust = trust_settings(settings_);
    trust.along_floor_mm = settings_.odometry_trust_along_floor_pixels / map_.scale_pixels_per_mm;
    const double drift = trust_.drift_degrees();
    const double trusted_turn = trusted_turn_degrees(drift, trust, settings_.max_jump_degrees);
    GridSearchSettings prior = grid_settings(settings_);
    prior.prior_degrees = trusted_prior_degrees(
        drift, wrap_degrees(predicted.theta_degrees - estimate_.theta_degrees), trust, settings_.prior_degrees);
    // The blocks' upper quartile (slam/odometry_trust.h says why), read only
    // when the prior along the heading is asked for.
    const double along_drift = trust.along_factor > 0.0 ? along_trust_.block_sum_quantile(0.75) : -1.0;
    const double along = trusted_along_mm(along_drift, trust, settings_.prior_xy_mm);
    if (along < settings_.prior_xy_mm) prior.prior_along_mm = along;
    r.trusted_turn_degrees = trusted_turn;
    r.prior_degrees = prior.prior_degrees;
    r.prior_along_mm = along;
    bool retrying = false;
    auto plausible = [&](const Position& pose, const Position& from) {
        return std::hypot(pose.x_mm - from.x_mm, pose.y_mm - from.y_mm) <= settings_.max_jump_mm &&
               std::fabs(wrap_degrees(pose.theta_degrees - from.theta_degrees)) <= settings_.max_jump_degrees &&
               (!retrying || trusted_turn >= settings_.max_jump_degrees ||
                std::fabs(wrap_degrees(pose.theta_degrees - predicted.theta_degrees)) <= trusted_turn);
    };
    struct Candidate {
        Position pose;
        int32_t score;
    };
    std::optional<Candidate> best;
    // The iteration allowance is shared among the searches from the
    // prediction, so the budget per sweep stays that of one search.
    const int32_t share = std::max(1, settings_.iteration_limit / settings_.searches);
    auto search_from = [&](const Position& from, double widen, int32_t iterations) {
        const Position pose = search(from, settings_.deviation_xy_mm * widen,
                                     settings_.deviation_theta_degrees * widen, iterations);
        const int32_t score = distance_scan_to_map(&map_, &scan_, pose);
        if (score >= 0 && plausible(pose, from) && (!best || score < best->score)) best = Candidate{pose, score};
    };
    // Several searches from the prediction, each continuing the random
    // stream, the best kept: one unlucky hill climb does not decide.
    if (settings_.grid_levels > 0) {
        // The grid finds the basin deterministically; the hill climbs only
        // polish its pose, with narrow deviations. Both are judged with the
        // motion prior around the prediction.
        const GridSearchSettings& grid = prior;
        const GridMatch coarse = grid_search(map_, scan_, predicted, grid);
        std::optional<GridMatch> chosen;
        if (coarse.score >= 0 && plausible(coarse.pose, predicted)) chosen = coarse;
        const Position from = chosen ? chosen->pose : predicted;
        for (int32_t i = 0; i < settings_.searches; ++i) {
            const Position pose = search(from, settings_.deviation_xy_mm * settings_.refine_deviation_factor,
                                         settings_.deviation_theta_degrees * settings_.refine_deviation_factor, share);
            const int32_t score = distance_scan_to_map(&map_, &scan_, pose);
            if (score < 0 || !plausible(pose, predicted)) continue;
            const double cost = prior_cost(pose, score, predicted, grid);
            if (!chosen || cost < chosen->cost) chosen = GridMatch{pose, score, cost};
        }
        if (chosen && settings_.subpixel_levels > 0) {
            // Below the pixel: the core's score cannot tell poses within a
            // pixel apart, and those errors add up along a corridor.
            GridSearchSettings fine = grid;
            fine.steps = 2;
            fine.levels = settings_.subpixel_levels;
            fine.half_width_mm = settings_.subpixel_reach_pixels / map_.scale_pixels_per_mm;
            fine.half_turn_degrees = settings_.subpixel_reach_degrees;
            const GridMatch refined = subpixel_search(map_, scan_, chosen->pose, predicted, fine);
            if (refined.score >= 0 && plausible(refined.pose, predicted)) chosen = refined;
        }
        if (chosen) best = Candidate{chosen->pose, chosen->score};
    } else {
        for (int32_t i = 0; i < settings_.searches; ++i) search_from(predicted, 1.0, share);
    }
    // Loose odometry that stalled for some sweeps reports their turn all at
    // once: a turn far beyond the last sweep's own is searched again, as a
    // poor fit is, from the previous pose too.
    r.burst = settings_.odometry_burst_degrees > 0.0 && odometry_loose(drift, trust) &&
              std::fabs(wrap_degrees(predicted.theta_degrees - estimate_.theta_degrees) - matched_turn_degrees_) >
                  settings_.odometry_burst_degrees;
    if (!best || !good(best->pose) || r.burst) {
        // Searched again: wider and longer from the prediction, and from the
        // previous pose (odometry sometimes reports turns that did not happen).
        r.retried = true;
        ++counts_.retried;
        retrying = true;
        const int32_t longer = settings_.iteration_limit * settings_.retry_iteration_factor;
        if (settings_.retry_with_prior) {
            // First held by the motion prior, each around its own start: a
            // poor fit is often the scene's fault (people, a door, a new
            // room), and then a free search finds a wrong turn that the
            // odometry does not show.
            const GridSearchSettings& grid = prior;
            std::optional<GridMatch> held;
            if (best) held = GridMatch{best->pose, best->score, prior_cost(best->pose, best->score, predicted, grid)};
            for (const Position& from : {predicted, estimate_}) {
                const Position pose = search(from, settings_.deviation_xy_mm * settings_.retry_deviation_factor,
                                             settings_.deviation_theta_degrees * settings_.retry_deviation_factor,
                                             longer);
                const int32_t score = distance_scan_to_map(&map_, &scan_, pose);
                if (score < 0 || !plausible(pose, from)) continue;
                const double cost = prior_cost(pose, score, from, grid);
                if (!held || cost < held->cost) held = GridMatch{pose, score, cost};
            }
            if (held) best = Candidate{held->pose, held->score};
        }
        // Free of the prior when that gave no good match: the odometry's
        // turn itself may be wrong (some robots report turns at the wrong
        // time, or ones that did not happen).
        if (!best || !good(best->pose)) {
            search_from(predicted, settings_.retry_deviation_factor, longer);
            search_from(estimate_, settings_.retry_deviation_factor, longer);
        }
    }
    Position pose = predicted;
    if (best && good(best->pose)) {
        pose = best->pose;
        r.score = best->score;
    } else {
        // No trustworthy match: keep odometry's prediction and leave the map
        // as it is, unless the map would otherwise stop growing (a new place
        // scores poorly until it is drawn).
        r.fallback = true;
        ++counts_.fallback;
        r.score = r.predicted_score;
        r.integrated = ++skipped_in_a_row_ > settings_.max_skipped_sweeps;
        if (r.integrated) skipped_in_a_row_ = 0;
    }
    if (!r.fallback) {
        skipped_in_a_row_ = 0;
        // A second opinion from the recent sweeps' points: taken only when it
        // converges near the search's pose, passes the guards, and the map
        // scores it not much worse (the points are sharper than the map, but
        // a sweep can pair with the wrong ones where they are sparse).
        const LocalIcpResult icp = local_icp_.refine(scan_, pose);
        if (icp.accepted && plausible(icp.pose, predicted) && good(icp.pose)) {
            const int32_t score = distance_scan_to_map(&map_, &scan_, icp.pose);
            if (score >= 0 && score <= r.score * (1.0 + settings_.local_icp_score_tolerance)) {
                pose = icp.pose;
                r.score = score;
                r.refined = true;
                ++counts_.refined;
            }
        }
    }
    if (!r.fallback && settings_.weak_probe_mm > 0.0) {
        // Odometry decides where the match cannot.
        const WeakDirection weak = weak_direction(map_, scan_, pose, settings_.weak_probe_mm);
        const Position held = hold_along_weak(pose, predicted, weak, settings_.weak_max_ratio, settings_.weak_weight);
        r.weak_ratio = weak.ratio;
        if (held.x_mm != pose.x_mm || held.y_mm != pose.y_mm) {
            pose = held;
            r.held_along_weak = true;
            ++counts_.held_along_weak;
            const int32_t score = distance_scan_to_map(&map_, &scan_, pose);
            if (score >= 0) r.score = score;
        }
    }
    if (!r.fallback && weak_probe_mm_ > 0.0) r.weak = weak_direction(map_, scan_, pose, weak_probe_mm_);
    trust_.add(wrap_degrees(pose.theta_degrees - predicted.theta_degrees));
    const double heading = exact::radians(predicted.theta_degrees);
    along_trust_.add((std::cos(heading) * (pose.x_mm - predicted.x_mm)) +
                     (std::sin(heading) * (pose.y_mm - predicted.y_mm)));
    matched_turn_degrees_ = wrap_degrees(pose.theta_degrees - estimate_.theta_degrees);
    r.fit = match_fit(map_, scan_, pose);
    if (r.integrated && r.fit.explored_score >= 0) {
        constexpr size_t kRecent = 32;
        if (recent_scores_.size() < kRecent) {
            recent_scores_.push_back(r.fit.explored_score);
        } else {
            recent_scores_[recent_next_] = r.fit.explored_score;
            recent_next_ = (recent_next_ + 1) % kRecent;
        }
    }
    return pose;
}

OdometryBox odometry_box(const SweepLog& log, double start_theta_degrees) {
    OdometryBox box;
    if (log.sweeps.empty()) return box;
    // Odometry relative to the first sweep, turned into the start's frame.
    const Position& origin = log.sweeps.front().odometry;
    const double turn = exact::radians(start_theta_degrees - origin.theta_degrees);
    const double c = std::cos(turn);
    const double s = std::sin(turn);
    for (const Sweep& sweep : log.sweeps) {
        const double dx = sweep.odometry.x_mm - origin.x_mm;
        const double dy = sweep.odometry.y_mm - origin.y_mm;
        const double x = (c * dx) - (s * dy), y = (s * dx) + (c * dy);
        box.low_x_mm = std::min(box.low_x_mm, x);
        box.high_x_mm = std::max(box.high_x_mm, x);
        box.low_y_mm = std::min(box.low_y_mm, y);
        box.high_y_mm = std::max(box.high_y_mm, y);
    }
    return box;
}

SlamSettings explored_sized(const SweepLog& log, SlamSettings settings) {
    settings.start_x_mm.reset();
    settings.start_y_mm.reset();
    if (log.sweeps.empty()) return settings;
    const OdometryBox box = odometry_box(log, settings.start_theta_degrees);
    const double low_x = box.low_x_mm, high_x = box.high_x_mm, low_y = box.low_y_mm, high_y = box.high_y_mm;
    // A tenth of the extent for drift, the no-echo reach up to 20 m (the
    // core clips longer rays at the map's edge, and a log of long readings
    // must not cost gigabytes) and two metres, on every side.
    const double extent_mm = std::max(high_x - low_x, high_y - low_y);
    const double margin_mm = (0.1 * extent_mm) + std::min(log.laser.distance_no_detection_mm, 20000.0) + 2000.0;
    const double side_mm = extent_mm + (2.0 * margin_mm);
    double mm_per_pixel = (settings.map_size_meters * 1000.0) / settings.map_size_pixels;
    double pixels = std::ceil(side_mm / mm_per_pixel);
    // A site too large for the pixel bound at this resolution gets the
    // finest whole-millimetre resolution that fits it; smaller logs keep
    // theirs to the bit.
    if (pixels > settings.max_map_pixels) {
        mm_per_pixel = std::ceil(side_mm / settings.max_map_pixels);
        pixels = std::ceil(side_mm / mm_per_pixel);
        // Obstacles stay at least three of the coarser pixels wide.
        settings.hole_width_mm = std::max(settings.hole_width_mm, 3.0 * mm_per_pixel);
    }
    if (!(pixels <= double{TARNWICK_MAX_MAP_PIXELS})) {
        throw std::invalid_argument("the log needs a map of " + std::to_string(pixels) + " pixels, more than " +
                                    std::to_string(TARNWICK_MAX_MAP_PIXELS) + ": choose a coarser resolution");
    }
    settings.map_size_pixels = static_cast<int32_t>(pixels);
    settings.map_size_meters = (settings.map_size_pixels * mm_per_pixel) / 1000.0;
    // The box centred on the map.
    const double size_mm = settings.map_size_meters * 1000.0;
    settings.start_x_mm = (size_mm / 2.0) - ((low_x + high_x) / 2.0);
    settings.start_y_mm = (size_mm / 2.0) - ((low_y + high_y) / 2.0);
    return settings;
}

SlamSettings auto_sized(const SweepLog& log, SlamSettings settings) {
    settings.start_x_mm.reset();
    settings.start_y_mm.reset();
    if (log.sweeps.empty()) return settings;
    // The odometry's largest reach from the first sweep along either axis.
    const OdometryBox box = odometry_box(log, settings.start_theta_degrees);
    const double extent_mm = std::max({-box.low_x_mm, box.high_x_mm, -box.low_y_mm, box.high_y_mm});
    int32_t longest_mm = 0;
    for (const Sweep& sweep : log.sweeps) {
        for (const int32_t d : sweep.distances_mm) longest_mm = std::max(longest_mm, d);
    }
    const double reach_mm = std::max<double>(longest_mm, log.laser.distance_no_detection_mm);
    // A fifth more than odometry's extent, for its drift, and a metre.
    const double half_mm = (extent_mm * 1.2) + reach_mm + 1000.0;
    const double mm_per_pixel = (settings.map_size_meters * 1000.0) / settings.map_size_pixels;
    const double pixels = std::ceil((2.0 * half_mm) / mm_per_pixel);
    if (!(pixels <= double{TARNWICK_MAX_MAP_PIXELS})) {
        throw std::invalid_argument("the log needs a map of " + std::to_string(pixels) + " pixels, more than " +
                                    std::to_string(TARNWICK_MAX_MAP_PIXELS) + ": choose a coarser resolution");
    }
    settings.map_size_pixels = static_cast<int32_t>(pixels);
    settings.map_size_meters = (settings.map_size_pixels * mm_per_pixel) / 1000.0;
    return settings;
}

}  // namespace tarnwick
