#include "slam/localizer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/exact_math.h"
#include "core/layout_calls.h"
#include "core/threaded_search.h"
#include "slam/free_space_check.h"
#include "slam/median.h"
#include "slam/sweep_scan.h"

namespace tarnwick {

namespace {

// The largest distance the core returns: every point on a pixel of 65535.
constexpr double kLargestDistance = 65535.0 * 1024.0;

double seconds_since(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// How much the odometry has to account for in a step: its travel, and its
// turn as if each degree were so many millimetres (wheels err in turning on
// the spot as well as in driving).
constexpr double kMotionMmPerDegree = 10.0;
double motion_mm(const OdometryStep& step) {
    return std::hypot(step.forward_mm, step.left_mm) + (kMotionMmPerDegree * std::fabs(step.turn_degrees));
}

// Both limits must hold: poses 80 mm apart but turned 5 degrees from each other stay separate
// hypotheses.
bool same_place(const Position& a, const Position& b) {
    const double turn = std::fabs(wrap_degrees(a.theta_degrees - b.theta_degrees));
    return std::hypot(a.x_mm - b.x_mm, a.y_mm - b.y_mm) < 100.0 && turn < 3.0;
}

void require(bool condition, const std::string& message) {
    if (!condition) throw std::invalid_argument(message);
}

// Checked before the wall pixels are drawn up: the map's 8-bit grey levels
// in the core's pixel units.
int32_t ridge_depth_of(const LocalizerSettings& s) {
    require(s.ridge_depth_grey >= 0 && s.ridge_depth_grey <= 255 && s.ridge_reach_pixels >= 0 &&
                s.ridge_reach_pixels <= 16,
            "the ridge depth must lie in 0..255 grey levels, its reach in 0..16 pixels");
    return s.ridge_depth_grey * 256;
}

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a new state
// without a name.
const char* state_name(LocalizationState state) {
    switch (state) {
        case LocalizationState::tracking: return "tracking";
        case LocalizationState::initializing: return "initializing";
        case LocalizationState::lost: return "lost";
        case LocalizationState::recovered: return "recovered";
    }
    return "?";
}

// Maps the core's distance, where lower is better, onto 0 to 1, where higher is better: 16776960
// is a quarter of the largest distance and gives 0.75. A negative distance means no point fell on
// the map and gives 0.
double match_of(int32_t distance) { return distance < 0 ? 0.0 : 1.0 - (distance / kLargestDistance); }

Localizer::Localizer(const Map& map, const Laser& laser, const LocalizerSettings& settings)
    : map_(map),
      walls_(map, ridge_depth_of(settings), settings.ridge_reach_pixels),
      laser_(laser),
      settings_(settings),
      global_(map, settings.global) {
    const LocalizerSettings& s = settings;
    require(std::isfinite(s.hole_width_mm) && s.hole_width_mm >= 0.0, "the hole width must be finite, not negative");
    require(std::isfinite(s.deviation_xy_mm) && s.deviation_xy_mm >= 0.0,
            "the x/y deviation must be finite and not negative");
    require(std::isfinite(s.deviation_theta_degrees) && s.deviation_theta_degrees >= 0.0,
            "the heading deviation must be finite and not negative");
    require(s.iteration_limit >= 0 && s.wide_iteration_limit >= 0, "the iteration limits must not be negative");
    require(std::isfinite(s.wide_deviation_xy_mm) && s.wide_deviation_xy_mm >= 0.0 &&
                std::isfinite(s.wide_deviation_theta_degrees) && s.wide_deviation_theta_degrees >= 0.0,
            "the wide search's deviations must be finite and not negative");
    require(s.span >= 1 && int64_t{s.span} * laser.scan_size <= 100000000,
            "the span " + std::to_string(s.span) + " must be at least 1 and leave scan_size x span manageable");
    require(std::isfinite(s.prior_weight) && s.prior_weight >= 0.0 && std::isfinite(s.prior_forward_mm) &&
                s.prior_forward_mm > 0.0 && std::isfinite(s.prior_sideways_mm) && s.prior_sideways_mm > 0.0 && std::isfinite(s.prior_degrees) && s.prior_degrees > 0.0,
            "the prior's weight must be finite and not negative, its units finite and positive");
    require(s.match_share > 0.0 && s.match_share <= 1.0, "the match share must lie in (0, 1]");
    require(s.lost_hits >= 0.0 && s.lost_hits <= 1.0, "the lost hits must lie in 0..1");
    require(s.lost_sweeps >= 1, "the lost sweeps must be at least 1");
    require(std::isfinite(s.local_deviation_xy_mm) && s.local_deviation_xy_mm >= 0.0 &&
                std::isfinite(s.local_deviation_theta_degrees) && s.local_deviation_theta_degrees >= 0.0 &&
                s.local_iteration_limit >= 0,
            "the local search's deviations and iterations must be finite and not negative");
    require(s.lost_share >= 0.0 && s.lost_share <= 1.0, "the lost share must lie in 0..1");
    require(s.found_share >= 0.0 && s.found_share <= 1.0, "the found share must lie in 0..1");
    require(s.doubt_share >= 0.0 && s.doubt_share <= 1.0 && s.doubt_sweeps >= 0 && s.doubt_gain >= 0.0 &&
                s.doubt_gain <= 1.0 && std::isfinite(s.doubt_reach_mm) && s.doubt_reach_mm >= 0.0 &&
                std::isfinite(s.doubt_reach_share) && s.doubt_reach_share >= 0.0,
            "the doubt's share and gain must lie in 0..1, its sweeps and reach be finite and not negative");
    require(s.typical_sweeps >= 0 && s.typical_sweeps <= 100000, "the typical sweeps must lie in 0..100000");
    require(s.settle_sweeps >= 0, "the settle sweeps must not be negative");
    require(std::isfinite(s.settle_travel_mm) && s.settle_travel_mm >= 0.0,
            "the settle travel must be finite and not negative");
    require(std::isfinite(s.settle_lead) && s.settle_lead >= 0.0, "the settle lead must be finite and not negative");
    require(s.prune_share >= 0.0 && s.prune_share <= 1.0 && s.most_hypotheses >= 1,
            "the prune share must lie in 0..1 and at least one hypothesis be kept");
    require(s.keep_margin >= 0.0 && s.keep_margin <= 1.0, "the keep margin must lie in 0..1");
    require(std::isfinite(s.conflict_weight) && s.conflict_weight >= 0.0,
            "the conflict weight must be finite and not negative");
    require(s.contradiction_margin >= 0.0 && s.contradiction_margin <= 1.0, "the contradiction margin must lie in 0..1");
    require(s.reseed_sweeps >= 0, "the reseed sweeps must not be negative");
    require(std::isfinite(s.drift_reach_mm) && s.drift_reach_mm >= 0.0 && std::isfinite(s.drift_share) &&
                s.drift_share >= 0.0 && std::isfinite(s.drift_reach_degrees) && s.drift_reach_degrees >= 0.0 &&
                s.drift_reach_degrees <= 180.0,
            "the drift's reach must be finite and not negative, at most 180 degrees");
    require(s.kidnap_sweeps >= 0 && std::isfinite(s.kidnap_travel_mm) && s.kidnap_travel_mm >= 0.0 &&
                s.kidnap_margin >= 0.0 && s.kidnap_margin <= 1.0,
            "the kidnap's sweeps and travel must not be negative, its margin lie in 0..1");
    require(std::isfinite(s.rescue_reach_mm) && s.rescue_reach_mm >= 0.0 && s.rescue_reach_mm <= 10000.0 &&
                std::isfinite(s.rescue_reach_degrees) && s.rescue_reach_degrees >= 0.0 &&
                s.rescue_reach_degrees <= 180.0,
            "the rescue's reach must lie in 0..10000 mm and 0..180 degrees");
    require(s.rescue_share >= 0.0 && s.rescue_share <= 1.0, "the rescue share must lie in 0..1");
    require(std::isfinite(s.rescue_cost_per_m) && s.rescue_cost_per_m >= 0.0,
            "the rescue's cost per metre must be finite and not negative");
    require(s.trust_share >= 0.0 && s.trust_share <= 1.0 && s.trust_hits >= 0.0 && s.trust_hits <= 1.0 &&
                std::isfinite(s.trust_reach_mm) &&
                s.trust_reach_mm >= 0.0 && std::isfinite(s.trust_drift_share) && s.trust_drift_share >= 0.0 &&
                std::isfinite(s.trust_reach_degrees) && s.trust_reach_degrees >= 0.0 &&
                std::isfinite(s.trust_drift_degrees_per_m) && s.trust_drift_degrees_per_m >= 0.0 &&
                std::isfinite(s.trust_drift_factor) && s.trust_drift_factor >= 0.0,
            "the trust share and hits must lie in 0..1, the trusted reach and drift be finite and not negative");
    require(std::isfinite(s.trust_window_mm) && s.trust_window_mm > 0.0 && s.trust_windows >= 0,
            "the trust window must be finite and positive, the windows not negative");
    require(laser.distance_no_detection_mm >= 1.0 && laser.distance_no_detection_mm < 2147483648.0,
            "the no-echo distance must be at least 1 mm and fit 32 bits");
    init_scan(&scan_, laser_, s.span);
    randomizer_ = random_new(s.seed);
}

Localizer::~Localizer() {
    random_free(randomizer_);
    scan_free(&scan_);
}

void Localizer::start_at(const Position& map_pose) {
    require(std::isfinite(map_pose.x_mm) && std::isfinite(map_pose.y_mm) && std::isfinite(map_pose.theta_degrees),
            "the start pose must be finite");
    started_ = true;
    global_pending_ = false;
    hypotheses_.clear();
    estimate_ = map_pose;
    fitted_at(map_pose);
    vouched_at(map_pose);
    poor_ = 0;
    relative_at_once_ = false;
}

// Only marks the search as due, since it needs a scan to match; the next step() runs it.
void Localizer::start_global() {
    started_ = true;
    global_pending_ = true;
    hypotheses_.clear();
    poor_ = 0;
    relative_at_once_ = true;
}

Position Localizer::search(const Position& start, double deviation_xy_mm, double deviation_theta_degrees,
                           int32_t iteration_limit) {
    // The core's search with exact early rejection, on this thread alone:
    // rmhc_position_search's pose and Randomizer state, in less time.
    return rmhc_position_search_threaded(start, &map_, &scan_, deviation_xy_mm, deviation_theta_degrees,
                                         iteration_limit, randomizer_, nullptr);
}

Position Localizer::search_from(const Position& start) {
    return search(start, settings_.deviation_xy_mm, settings_.deviation_theta_degrees, settings_.iteration_limit);
}

// Pulls a found pose back towards the prediction where the map hardly objects. The correction is
// split into forward, sideways and turn, and each part is tried at none, half and all of its size,
// which makes 26 poses besides the found one. The cheapest in distance plus prior wins, and a tie
// keeps the found pose.
Position Localizer::weigh_prior(const Position& found, const Position& predicted) const {
    if (!(settings_.prior_weight > 0.0)) return found;
    const int32_t found_distance = distance_scan_to_map(&map_, &scan_, found);
    if (found_distance < 0) return found;
    // The correction in the robot's frame at the prediction: along a
    // corridor the robot mostly drives along it, so the forward part is the
    // one the walls cannot pin down.
    const double theta = exact::radians(predicted.theta_degrees);
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    const double dx = found.x_mm - predicted.x_mm;
    const double dy = found.y_mm - predicted.y_mm;
    // With a predicted heading of 90 degrees, a correction of 30 mm along +y gives forward 30 and
    // left 0.
    const double forward = (dx * c) + (dy * s);
    const double left = (dy * c) - (dx * s);
    const double turn = found.theta_degrees - predicted.theta_degrees;
    // Each part is measured in its own unit and squared: at a weight of 100 and a forward unit of
    // 10 mm, 20 mm forward adds 100 x 4 = 400 to the distance.
    const auto cost = [&](int32_t distance, double f, double l, double t) {
        const double uf = f / settings_.prior_forward_mm;
        const double ul = l / settings_.prior_sideways_mm;
        const double ut = t / settings_.prior_degrees;
        return distance + (settings_.prior_weight * ((uf * uf) + (ul * ul) + (ut * ut)));
    };
    Position best = found;
    double best_cost = cost(found_distance, forward, left, turn);
    constexpr double kShares[] = {0.0, 0.5, 1.0};
    for (const double a : kShares) {
        for (const double b : kShares) {
            for (const double u : kShares) {
                if (a == 1.0 && b == 1.0 && u == 1.0) continue;  // the found pose itself
                const double f = a * forward;
                const double l = b * left;
                const double t = u * turn;
                // Turns the scaled parts back into the map frame. Shares of 0.5, 0 and 1 mean half
                // the forward correction, no sideways one and the full turn.
                const Position pose{predicted.x_mm + ((f * c) - (l * s)), predicted.y_mm + ((f * s) + (l * c)),
                                    predicted.theta_degrees + t};
                const int32_t distance = distance_scan_to_map(&map_, &scan_, pose);
                if (distance < 0) continue;
                const double pose_cost = cost(distance, f, l, t);
                if (pose_cost < best_cost) {
                    best = pose;
                    best_cost = pose_cost;
                }
            }
        }
    }
    return best;
}

Position Localizer::toward_match(const Position& matched, const Position& predicted) const {
    const double k = settings_.match_share;
    if (k == 1.0) return matched;
    return Position{predicted.x_mm + (k * (matched.x_mm - predicted.x_mm)),
                    predicted.y_mm + (k * (matched.y_mm - predicted.y_mm)),
                    predicted.theta_degrees + (k * (matched.theta_degrees - predicted.theta_degrees))};
}

LocalizedSweep Localizer::step(const Sweep& sweep) {
    if (!started_) throw std::logic_error("the localizer needs a start pose or a global start before a sweep");
    const OdometryStep increment =
        first_ ? OdometryStep{0.0, 0.0, 0.0} : odometry_step(previous_odometry_, sweep.odometry);
    const double dt_s = first_ ? 0.0 : sweep.timestamp_s - previous_timestamp_s_;
    const Velocities velocities = sweep_velocities(sweep, increment, dt_s);

    auto clock = std::chrono::steady_clock::now();
    // Throws for a sweep of the wrong beam count, before anything changes.
    scan_sweep(scan_, laser_, sweep, settings_.hole_width_mm, velocities.speed_mm_per_s,
               velocities.turn_rate_degrees_per_s);
    times_.scan_update_s += seconds_since(clock);
    first_ = false;
    previous_odometry_ = sweep.odometry;
    previous_timestamp_s_ = sweep.timestamp_s;

    if (global_pending_) {
        global_pending_ = false;
        begin_global(false, nullptr);
        return follow_hypotheses(OdometryStep{0.0, 0.0, 0.0});
    }
    if (!hypotheses_.empty()) return follow_hypotheses(increment);
    return track(increment);
}

LocalizedSweep Localizer::track(const OdometryStep& increment) {
    const auto clock = std::chrono::steady_clock::now();
    const Position predicted = predict_pose(estimate_, increment);
    carry(increment);
    estimate_ = search_from(predicted);
    int32_t distance = distance_scan_to_map(&map_, &scan_, estimate_);
    double hits = obstacle_hits(walls_, scan_, estimate_);
    const double bar = poor_bar();
    if (hits < bar && settings_.wide_iteration_limit > 0) {
        // A poor fit: the odometry may have erred more than the narrow
        // search covers. Look again, wider, and keep the better of the two.
        const Position wide = search(predicted, settings_.wide_deviation_xy_mm,
                                     settings_.wide_deviation_theta_degrees, settings_.wide_iteration_limit);
        const int32_t wide_distance = distance_scan_to_map(&map_, &scan_, wide);
        // Judged by the hits, as the fit was: the core's distance would
        // prefer a pose whose stray points fall on unexplored space.
        const double wide_hits = obstacle_hits(walls_, scan_, wide);
        if (wide_distance >= 0 && wide_hits > hits) {
            estimate_ = wide;
            distance = wide_distance;
            hits = wide_hits;
        }
    }
    {
        // The prior's pose, then only a share of the way there from the prediction.
        const Position settled = toward_match(weigh_prior(estimate_, predicted), predicted);
        if (!(settled.x_mm == estimate_.x_mm && settled.y_mm == estimate_.y_mm &&
              settled.theta_degrees == estimate_.theta_degrees)) {
            estimate_ = settled;
            distance = distance_scan_to_map(&map_, &scan_, estimate_);
            hits = obstacle_hits(walls_, scan_, estimate_);
        }
    }
    // The fit the map offers near here, wherever the pose ends up: a
    // stretch the map draws poorly but where the search still meets walls
    // is no loss.
    const double fit_hits = hits;
    if (settings_.trust_share > 0.0) {
        const bool vouched_sweep = vouched(hits);
        measure_odometry(increment, vouched_sweep);
        if (vouched_sweep) {
            vouched_at(estimate_);
        } else if (!within_trust(estimate_)) {
            // The map cannot vouch for so long a step away from what the
            // wheels measured: the odometry's pose it is.
            estimate_ = trusted_;
            distance = distance_scan_to_map(&map_, &scan_, estimate_);
            hits = obstacle_hits(walls_, scan_, estimate_);
        }
    }
    times_.tracking_s += seconds_since(clock);
    const double match = match_of(distance);
    poor_ = fit_hits < bar ? poor_ + 1 : 0;
    if (poor_ == 0) {
        fitted_at(estimate_);
    }
    remember_hits(fit_hits);
    if (poor_ == 0 && resolve_doubt(increment, &distance, &hits)) {
        return {estimate_, distance, match_of(distance), hits, LocalizationState::tracking, 1};
    }
    if (poor_ < settings_.lost_sweeps) return {estimate_, distance, match, hits, LocalizationState::tracking, 1};
    if (!settings_.recover) return {estimate_, distance, match, hits, LocalizationState::lost, 1};
    if (settings_.local_iteration_limit > 0) {
        const auto local_clock = std::chrono::steady_clock::now();
        const Position local = search(estimate_, settings_.local_deviation_xy_mm,
                                      settings_.local_deviation_theta_degrees, settings_.local_iteration_limit);
        const double local_hits = obstacle_hits(walls_, scan_, local);
        times_.tracking_s += seconds_since(local_clock);
        if (local_hits >= bar && local_hits >= settings_.found_share * typical_hits() && odometry_allows(local)) {
            // Found, though perhaps not convincingly enough to leave the
            // odometry's pose for: either way the robot is not lost.
            const bool moved = may_move_to(local, local_hits);
            if (moved) estimate_ = local;
            poor_ = 0;
            fitted_at(estimate_);
            const int32_t local_distance = distance_scan_to_map(&map_, &scan_, estimate_);
            return {estimate_, local_distance, match_of(local_distance),
                    moved ? local_hits : obstacle_hits(walls_, scan_, estimate_), LocalizationState::tracking, 1};
        }
    }
    if (settings_.rescue_reach_mm > 0.0) {
        // Last, every pose of a grid near the tracked one, judged by the
        // hits themselves: where the map is vague (a corridor drawn twice a
        // little apart, people where the map saw none) the right pose fits
        // less than the drive usually does, yet better than anything the
        // searches by distance find, and a twin place elsewhere fits well.
        const auto rescue_clock = std::chrono::steady_clock::now();
        double near_hits = 0.0;
        const Position near =
            most_hits_near(estimate_, settings_.rescue_reach_mm, settings_.rescue_reach_degrees, &near_hits);
        times_.tracking_s += seconds_since(rescue_clock);
        if (near_hits >= bar && near_hits >= settings_.rescue_share * typical_hits() && odometry_allows(near)) {
            const bool moved = may_move_to(near, near_hits);
            if (moved) estimate_ = near;
            poor_ = 0;
            fitted_at(estimate_);
            const int32_t near_distance = distance_scan_to_map(&map_, &scan_, estimate_);
            return {estimate_, near_distance, match_of(near_distance),
                    moved ? near_hits : obstacle_hits(walls_, scan_, estimate_), LocalizationState::tracking, 1};
        }
    }
    // Lost: search the whole map with this very scan.
    ++recoveries_;
    const Position tracked = estimate_;
    begin_global(true, &tracked);
    LocalizedSweep result = follow_hypotheses(OdometryStep{0.0, 0.0, 0.0});
    result.state = LocalizationState::lost;
    return result;
}

bool Localizer::resolve_doubt(const OdometryStep& increment, int32_t* distance, double* hits) {
    if (settings_.doubt_sweeps <= 0) return false;
    if (*hits >= settings_.doubt_share * typical_hits()) {
        doubtful_ = 0;
        doubt_travel_mm_ = 0.0;
        return false;
    }
    ++doubtful_;
    doubt_travel_mm_ += motion_mm(increment);
    if (doubtful_ < settings_.doubt_sweeps) return false;
    // Looked at now; if the doubt lasts, again after as many sweeps.
    doubtful_ = 0;
    const auto clock = std::chrono::steady_clock::now();
    const Position local = search(estimate_, settings_.local_deviation_xy_mm, settings_.local_deviation_theta_degrees,
                                  settings_.local_iteration_limit);
    const int32_t local_distance = distance_scan_to_map(&map_, &scan_, local);
    const double local_hits = obstacle_hits(walls_, scan_, local);
    times_.tracking_s += seconds_since(clock);
    const double reach_mm = settings_.doubt_reach_mm + (settings_.doubt_reach_share * doubt_travel_mm_);
    const bool better = local_distance >= 0 && local_distance < *distance && local_hits >= *hits + settings_.doubt_gain;
    if (!better || !odometry_allows(local) ||
        std::hypot(local.x_mm - estimate_.x_mm, local.y_mm - estimate_.y_mm) > reach_mm) {
        return false;
    }
    estimate_ = local;
    *distance = local_distance;
    *hits = local_hits;
    fitted_at(estimate_);
    ++reanchorings_;
    return true;
}

Position Localizer::most_hits_near(const Position& start, double reach_mm, double reach_degrees, double* best_hits) const {
    // A grid, then a finer one around its best, each pose judged by its
    // hits less its cost for the distance from the start; the first best in
    // a fixed order, so ties never depend on anything but the pose.
    Position best = start;
    double most = obstacle_hits(walls_, scan_, start);
    double best_score = most;
    const auto grid = [&](const Position& centre, double reach_xy, double reach_turn, int32_t steps, int32_t turns) {
        const Position c = centre;
        for (int32_t it = -turns; it <= turns; ++it) {
            for (int32_t iy = -steps; iy <= steps; ++iy) {
                for (int32_t ix = -steps; ix <= steps; ++ix) {
                    const Position p{c.x_mm + ((reach_xy * ix) / steps), c.y_mm + ((reach_xy * iy) / steps),
                                     c.theta_degrees + ((reach_turn * it) / turns)};
                    const double h = obstacle_hits(walls_, scan_, p);
                    const double away_m = std::hypot(p.x_mm - start.x_mm, p.y_mm - start.y_mm) / 1000.0;
                    const double score = h - (settings_.rescue_cost_per_m * away_m);
                    if (score > best_score) {
                        best_score = score;
                        most = h;
                        best = p;
                    }
                }
            }
        }
    };
    // 80 mm and a degree apart, then 20 mm and a quarter of a degree.
    const int32_t steps = std::max<int32_t>(1, static_cast<int32_t>(std::lround(reach_mm / 80.0)));
    const int32_t turns = std::max<int32_t>(1, static_cast<int32_t>(std::lround(reach_degrees)));
    grid(start, reach_mm, reach_degrees, steps, turns);
    grid(best, 80.0, 1.0, 4, 4);
    *best_hits = most;
    return best;
}

void Localizer::fitted_at(const Position& pose) {
    carried_ = pose;
    carried_travel_mm_ = 0.0;
}

void Localizer::carry(const OdometryStep& increment) {
    carried_ = predict_pose(carried_, increment);
    carried_travel_mm_ += std::hypot(increment.forward_mm, increment.left_mm);
    trusted_ = predict_pose(trusted_, increment);
    trusted_motion_mm_ += motion_mm(increment);
}

void Localizer::vouched_at(const Position& pose) {
    trusted_ = pose;
    trusted_motion_mm_ = 0.0;
}

bool Localizer::vouched(double hits) const {
    // The drive's usual fit, and never below a fixed floor: a stretch of
    // poor fit pulls the typical hits down with it.
    return hits >= settings_.trust_share * typical_hits() && hits >= settings_.trust_hits;
}

void Localizer::measure_odometry(const OdometryStep& increment, bool vouched_sweep) {
    if (!vouched_sweep) {
        window_open_ = false;
        return;
    }
    if (window_open_) {
        window_odometry_ = predict_pose(window_odometry_, increment);
        window_motion_mm_ += motion_mm(increment);
        if (window_motion_mm_ < settings_.trust_window_mm) return;
        const double apart = std::hypot(estimate_.x_mm - window_odometry_.x_mm, estimate_.y_mm - window_odometry_.y_mm);
        const double turn = std::fabs(wrap_degrees(estimate_.theta_degrees - window_odometry_.theta_degrees));
        constexpr size_t kStretches = 51;
        const double position_error = apart / window_motion_mm_;
        const double heading_error = turn * 1000.0 / window_motion_mm_;
        if (position_errors_.size() < kStretches) {
            position_errors_.push_back(position_error);
            heading_errors_.push_back(heading_error);
        } else {
            position_errors_[errors_next_] = position_error;
            heading_errors_[errors_next_] = heading_error;
            errors_next_ = (errors_next_ + 1) % kStretches;
        }
    }
    window_open_ = true;
    window_odometry_ = estimate_;
    window_motion_mm_ = 0.0;
}

double Localizer::drift_rate(const std::vector<double>& errors, double floor) const {
    return std::max(floor, settings_.trust_drift_factor * median_of(errors));
}

Localizer::OdometryDrift Localizer::odometry_drift() const {
    OdometryDrift drift;
    drift.stretches = static_cast<int32_t>(position_errors_.size());
    if (position_errors_.empty()) return drift;
    drift.position_share = median_of(position_errors_);
    drift.degrees_per_m = median_of(heading_errors_);
    return drift;
}

bool Localizer::within_trust(const Position& pose) const {
    // Until the odometry has been measured against the map, nothing says
    // how far it may have drifted: the check holds nothing yet.
    if (position_errors_.size() < static_cast<size_t>(std::max(settings_.trust_windows, 1))) return true;
    const double reach = settings_.trust_reach_mm +
                         (drift_rate(position_errors_, settings_.trust_drift_share) * trusted_motion_mm_);
    const double turn_reach =
        settings_.trust_reach_degrees +
        (drift_rate(heading_errors_, settings_.trust_drift_degrees_per_m) * trusted_motion_mm_ / 1000.0);
    const double apart = std::hypot(pose.x_mm - trusted_.x_mm, pose.y_mm - trusted_.y_mm);
    const double turn = std::fabs(wrap_degrees(pose.theta_degrees - trusted_.theta_degrees));
    return apart <= reach && turn <= turn_reach;
}

bool Localizer::may_move_to(const Position& pose, double hits) {
    if (!(settings_.trust_share > 0.0)) return true;
    if (vouched(hits)) {
        vouched_at(pose);
        return true;
    }
    return within_trust(pose);
}

double Localizer::poor_bar() const {
    // After a global start the sweeps tracked so far stand for the drive
    // from the second one on: the race chose the pose on those very hits,
    // and a lightly drawn part of the map is no loss. A given start keeps
    // the fixed bar until the ring is full (measured on the benchmark logs:
    // the early relative bar let tracking from a given start drift on
    // poorly drawn maps).
    if (recent_hits_.empty()) return settings_.lost_hits;
    if (!relative_at_once_ && recent_hits_.size() < static_cast<size_t>(settings_.typical_sweeps)) {
        return settings_.lost_hits;
    }
    // Never below lost_share of the fixed bar: a drive that has gone wrong
    // for long fills the ring with its own poor hits, and a bar that follows
    // them down would never call it lost.
    return std::max(settings_.lost_share * settings_.lost_hits,
                    std::min(settings_.lost_hits, settings_.lost_share * typical_hits()));
}

// Takes the median, which a few bad sweeps hardly shift; for an even count it is the upper of the
// two middle values, so 0.2, 0.4, 0.6, 0.8 gives 0.6. It works on a copy because nth_element
// reorders its input and the ring relies on its order.
double Localizer::typical_hits() const {
    if (recent_hits_.empty()) return settings_.lost_hits;
    std::vector<double> sorted = recent_hits_;
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    std::nth_element(sorted.begin(), middle, sorted.end());
    return *middle;
}

// Grows the list to typical_sweeps values, then overwrites them in turn. A window of 0 stores
// nothing, which leaves poor_bar() at the fixed bar and keeps the modulo from dividing by zero.
void Localizer::remember_hits(double hits) {
    const size_t window = static_cast<size_t>(settings_.typical_sweeps);
    if (window == 0) return;
    if (recent_hits_.size() < window) {
        recent_hits_.push_back(hits);
    } else {
        recent_hits_[recent_next_] = hits;
        recent_next_ = (recent_next_ + 1) % window;
    }
}

void Localizer::begin_global(bool recovering, const Position* keep) {
    const auto clock = std::chrono::steady_clock::now();
    recovering_ = recovering;
    hypotheses_.clear();
    const int32_t candidates = (!recovering && settings_.global.start_candidates > 0)
                                   ? settings_.global.start_candidates
                                   : settings_.global.candidates;
    for (const PoseCandidate& c : global_.search(scan_, randomizer_, candidates)) {
        hypotheses_.push_back({c.pose, 0.0, 0.0, false});
    }
    if (keep != nullptr) hypotheses_.push_back({*keep, 0.0, 0.0, true});
    // The odometry's own guess competes too: where the tracking slid off
    // along a vague stretch, it is the one the drift reach is measured from.
    if (keep != nullptr && settings_.drift_reach_mm > 0.0 && !same_place(*keep, carried_)) {
        hypotheses_.push_back({carried_, 0.0, 0.0, false});
    }
    followed_ = 0;
    travelled_mm_ = 0.0;
    seeded_at_ = 0;
    seeded_travel_mm_ = 0.0;
    poor_ = 0;
    times_.global_s += seconds_since(clock);
}

double Localizer::conflicts_at(const Position& pose) const {
    // Every other point is plenty to tell a contradicted place; the wall
    // and free levels are the ones obstacle_hits and the global search use.
    const uint16_t free_value = static_cast<uint16_t>(std::min(65535, settings_.global.free_byte << 8));
    return map_free_space_conflicts(map_, scan_, pose, 2, 0.5 * settings_.hole_width_mm, settings_.hole_width_mm,
                                    kHitValue, free_value);
}

void Localizer::reseed() {
    // The new poses join level with the best so far: they have to earn
    // their lead from here on like everyone else.
    const auto best = std::min_element(hypotheses_.begin(), hypotheses_.end(),
                                       [](const Hypothesis& a, const Hypothesis& b) { return a.misses < b.misses; });
    const double misses = best->misses;
    const double conflicts = best->conflicts;
    const size_t before = hypotheses_.size();
    for (const PoseCandidate& c : global_.search(scan_, randomizer_, settings_.global.candidates)) {
        const bool known = std::any_of(hypotheses_.begin(), hypotheses_.begin() + static_cast<std::ptrdiff_t>(before),
                                       [&](const Hypothesis& h) { return same_place(h.pose, c.pose); });
        if (!known) hypotheses_.push_back({c.pose, misses, conflicts, false});
    }
}

bool Localizer::within_drift(const Position& pose) const {
    const double reach = settings_.drift_reach_mm + (settings_.drift_share * carried_travel_mm_);
    const double apart = std::hypot(pose.x_mm - carried_.x_mm, pose.y_mm - carried_.y_mm);
    const double turn = std::fabs(wrap_degrees(pose.theta_degrees - carried_.theta_degrees));
    return apart <= reach && turn <= settings_.drift_reach_degrees;
}

bool Localizer::odometry_allows(const Position& pose) const {
    // A robot standing still in a poorly drawn spot does not move a metre
    // because a search found a pose a little better there; one carried
    // farther off is the race's matter, which weighs the kidnap.
    return !(settings_.drift_reach_mm > 0.0) || within_drift(pose);
}

bool Localizer::leads(const Hypothesis& best) const {
    // After a loss within the drift reach, the rivals beyond it are the
    // kidnap rule's matter.
    const bool near_only = recovering_ && settings_.drift_reach_mm > 0.0 && within_drift(best.pose);
    for (const Hypothesis& h : hypotheses_) {
        if (near_only && !h.tracked && !within_drift(h.pose)) continue;
        const double apart = std::hypot(h.pose.x_mm - best.pose.x_mm, h.pose.y_mm - best.pose.y_mm);
        const double turn = std::fabs(wrap_degrees(h.pose.theta_degrees - best.pose.theta_degrees));
        if ((apart > 1000.0 || turn > 20.0) && h.misses < best.misses + settings_.settle_lead) return false;
    }
    return true;
}

LocalizedSweep Localizer::follow_hypotheses(const OdometryStep& increment) {
    const auto clock = std::chrono::steady_clock::now();
    window_open_ = false;  // no stretch of vouched-for tracking runs through a race
    if (hypotheses_.empty()) {
        // Nothing on the map fits this scan (no free space, or no obstacle
        // point): try again with the next one.
        global_pending_ = true;
        times_.global_s += seconds_since(clock);
        const int32_t distance = distance_scan_to_map(&map_, &scan_, estimate_);
        return {estimate_, distance, match_of(distance), obstacle_hits(walls_, scan_, estimate_),
                LocalizationState::initializing, 0};
    }
    if (recovering_) {
        carry(increment);
    }
    const bool drift_bound = recovering_ && settings_.drift_reach_mm > 0.0;
    const auto near = [&](const Hypothesis& h) { return h.tracked || within_drift(h.pose); };
    for (Hypothesis& h : hypotheses_) {
        h.pose = search_from(predict_pose(h.pose, increment));
        const double hits = obstacle_hits(map_, scan_, h.pose);  // darkness alone: see ridge_depth_grey
        const double conflicts =
            (settings_.conflict_weight > 0.0 || settings_.contradiction_margin > 0.0) ? conflicts_at(h.pose) : 0.0;
        h.conflicts += conflicts;
        h.misses += (1.0 - hits) + (settings_.conflict_weight * conflicts);
    }
    // Hypotheses that have run into one another are one: keep the better.
    std::vector<Hypothesis> kept;
    for (const Hypothesis& h : hypotheses_) {
        auto same = std::find_if(kept.begin(), kept.end(), [&](const Hypothesis& k) { return same_place(k.pose, h.pose); });
        if (same == kept.end()) {
            kept.push_back(h);
        } else {
            const bool tracked = same->tracked || h.tracked;
            if (h.misses < same->misses) *same = h;
            same->tracked = tracked;
        }
    }
    hypotheses_ = std::move(kept);
    ++followed_;
    auto best = std::min_element(hypotheses_.begin(), hypotheses_.end(),
                                 [](const Hypothesis& a, const Hypothesis& b) { return a.misses < b.misses; });
    // Hypotheses far behind the best are dropped (not the tracked one):
    // after a few sweeps, those missing prune_share of the points more per
    // sweep, and beyond the most_hypotheses best.
    const double prune = settings_.prune_share * static_cast<double>(followed_);
    const double bar = best->misses + prune;
    // Within the drift reach, hypotheses are pruned against the best near
    // one: a look-alike place elsewhere must not empty the near field.
    double near_bar = bar;
    if (drift_bound) {
        double fewest = -1.0;
        for (const Hypothesis& h : hypotheses_) {
            if (near(h) && (fewest < 0.0 || h.misses < fewest)) fewest = h.misses;
        }
        if (fewest >= 0.0) near_bar = fewest + prune;
    }
    if (followed_ >= 5) {
        std::vector<Hypothesis> close;
        for (const Hypothesis& h : hypotheses_) {
            if (h.tracked || h.misses <= bar || (drift_bound && h.misses <= near_bar && near(h))) close.push_back(h);
        }
        // Fewest misses first; equal misses in the order the search found them.
        std::stable_sort(close.begin(), close.end(),
                         [](const Hypothesis& a, const Hypothesis& b) { return a.misses < b.misses; });
        std::vector<Hypothesis> kept_best;
        int32_t others = 0;
        for (const Hypothesis& h : close) {
            if (h.tracked || others < settings_.most_hypotheses) kept_best.push_back(h);
            if (!h.tracked) ++others;
        }
        hypotheses_ = std::move(kept_best);
        best = std::min_element(hypotheses_.begin(), hypotheses_.end(),
                                [](const Hypothesis& a, const Hypothesis& b) { return a.misses < b.misses; });
    }
    const auto hits_of = [&](const Hypothesis& h) {
        return 1.0 - ((h.misses - (settings_.conflict_weight * h.conflicts)) / static_cast<double>(followed_));
    };
    // After a loss, the pose that was being tracked stays unless another
    // fits clearly better: a stretch of map that fits poorly moves nothing.
    const auto tracked = std::find_if(hypotheses_.begin(), hypotheses_.end(), [](const Hypothesis& h) { return h.tracked; });
    // Nor does one that fits better where the map is vague: the map has to
    // contradict the tracked pose more than the other, if the tracked pose
    // still meets the bar (a pose over unexplored space is contradicted by
    // nothing, and confirmed by nothing either).
    const double so_far = static_cast<double>(followed_);
    // After a loss, the far field and the near one: the best beyond the
    // drift reach competes with the best near pose only by the kidnap rule.
    auto far_best = hypotheses_.end();
    if (drift_bound) {
        auto near_best = hypotheses_.end();
        for (auto h = hypotheses_.begin(); h != hypotheses_.end(); ++h) {
            auto& field = near(*h) ? near_best : far_best;
            if (field == hypotheses_.end() || h->misses < field->misses) field = h;
        }
        if (near_best != hypotheses_.end()) best = near_best;
    }
    const auto keeps_tracked = [&](const Hypothesis& rival) {
        return tracked != hypotheses_.end() &&
               (tracked->misses <= rival.misses + (settings_.keep_margin * so_far) ||
                (settings_.contradiction_margin > 0.0 && hits_of(*tracked) >= poor_bar() &&
                 tracked->conflicts <= rival.conflicts + (settings_.contradiction_margin * so_far)));
    };
    if (keeps_tracked(*best)) best = tracked;
    if (far_best != hypotheses_.end() && far_best->misses < best->misses) {
        // A far pose takes over once the race could decide (the robot has
        // moved) and nothing near fits: the robot was carried off. Or when
        // it has fitted clearly better over a long stretch of the drive.
        // A look-alike place over a vague stretch of map fits better at
        // once; the near one fits again when the walls come back.
        const bool nothing_near =
            followed_ > settings_.settle_sweeps && travelled_mm_ >= settings_.settle_travel_mm &&
            (!near(*best) || hits_of(*best) < poor_bar());
        const bool clearly = followed_ >= settings_.kidnap_sweeps && travelled_mm_ >= settings_.kidnap_travel_mm &&
                             far_best->misses + (settings_.kidnap_margin * so_far) < best->misses;
        if (nothing_near || clearly) best = far_best;
    }
    estimate_ = best->pose;
    const int32_t count = static_cast<int32_t>(hypotheses_.size());
    const int32_t distance = distance_scan_to_map(&map_, &scan_, estimate_);
    LocalizationState state = LocalizationState::initializing;
    // The sweep of the search counts as the first one followed. A robot
    // that stands still tells its hypotheses apart no better with time, so
    // they go on competing until it has moved (or for ten times as long).
    travelled_mm_ += std::hypot(increment.forward_mm, increment.left_mm);
    const bool moved = travelled_mm_ >= settings_.settle_travel_mm;
    // A race decides on a pose that fits: one that misses most points is no
    // place to track from, however far it leads. A global start asks for
    // the fixed bar, a recovery for the bar the drive has shown so far.
    const bool fits = hits_of(*best) >= (recovering_ ? poor_bar() : settings_.lost_hits);
    if ((followed_ > settings_.settle_sweeps && moved && fits && (best->tracked || leads(*best))) ||
        followed_ > 10 * settings_.settle_sweeps) {
        hypotheses_.clear();
        fitted_at(estimate_);
        vouched_at(estimate_);
        state = recovering_ ? LocalizationState::recovered : LocalizationState::tracking;
        recovering_ = false;
    } else if (!recovering_ && settings_.reseed_sweeps > 0 && followed_ > settings_.settle_sweeps &&
               followed_ - seeded_at_ >= settings_.reseed_sweeps &&
               travelled_mm_ - seeded_travel_mm_ >= settings_.settle_travel_mm) {
        // Not before the race could have been decided, so newcomers hold
        // up no race on its way to a decision; nor for a robot standing
        // still, which shows no new part of the map.
        reseed();
        seeded_at_ = followed_;
        seeded_travel_mm_ = travelled_mm_;
    }
    times_.global_s += seconds_since(clock);
    return {estimate_, distance, match_of(distance), obstacle_hits(walls_, scan_, estimate_), state, count};
}

}  // namespace tarnwick
