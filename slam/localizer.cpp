#include "slam/localizer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/layout_calls.h"

namespace tarnwick {

namespace {

// The largest distance the core returns: every point on a pixel of 65535.
constexpr double kLargestDistance = 65535.0 * 1024.0;

double seconds_since(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A distance for ranking hypotheses: no fit at all ranks as the worst fit.
int64_t ranked(int32_t distance) { return distance < 0 ? static_cast<int64_t>(kLargestDistance) : distance; }

bool same_place(const Position& a, const Position& b) {
    const double turn = std::fabs(wrap_degrees(a.theta_degrees - b.theta_degrees));
    return std::hypot(a.x_mm - b.x_mm, a.y_mm - b.y_mm) < 100.0 && turn < 3.0;
}

void require(bool condition, const std::string& message) {
    if (!condition) throw std::invalid_argument(message);
}

}  // namespace

const char* state_name(LocalizationState state) {
    switch (state) {
        case LocalizationState::tracking: return "tracking";
        case LocalizationState::initializing: return "initializing";
        case LocalizationState::lost: return "lost";
        case LocalizationState::recovered: return "recovered";
    }
    return "?";
}

double match_of(int32_t distance) { return distance < 0 ? 0.0 : 1.0 - (distance / kLargestDistance); }

Localizer::Localizer(const Map& map, const Laser& laser, const LocalizerSettings& settings)
    : map_(map), laser_(laser), settings_(settings), global_(map, settings.global) {
    const LocalizerSettings& s = settings;
    require(std::isfinite(s.hole_width_mm) && s.hole_width_mm >= 0.0, "the hole width must be finite, not negative");
    require(std::isfinite(s.deviation_xy_mm) && s.deviation_xy_mm >= 0.0,
            "the x/y deviation must be finite and not negative");
    require(std::isfinite(s.deviation_theta_degrees) && s.deviation_theta_degrees >= 0.0,
            "the heading deviation must be finite and not negative");
    require(s.iteration_limit >= 0, "the iteration limit must not be negative");
    require(s.span >= 1 && int64_t{s.span} * laser.scan_size <= 100000000,
            "the span " + std::to_string(s.span) + " must be at least 1 and leave scan_size x span manageable");
    require(s.lost_match >= 0.0 && s.lost_match <= 1.0, "the lost match must lie in 0..1");
    require(s.lost_sweeps >= 1, "the lost sweeps must be at least 1");
    require(s.settle_sweeps >= 0, "the settle sweeps must not be negative");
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
    poor_ = 0;
}

void Localizer::start_global() {
    started_ = true;
    global_pending_ = true;
    hypotheses_.clear();
    poor_ = 0;
}

Position Localizer::search_from(const Position& start) {
    return search_position(start, laser_, &map_, &scan_, settings_.deviation_xy_mm,
                           settings_.deviation_theta_degrees, settings_.iteration_limit, randomizer_);
}

LocalizedSweep Localizer::step(const Sweep& sweep) {
    if (!started_) throw std::logic_error("the localizer needs a start pose or a global start before a sweep");
    if (sweep.distances_mm.size() != static_cast<size_t>(laser_.scan_size)) {
        throw std::invalid_argument("a sweep of " + std::to_string(sweep.distances_mm.size()) +
                                    " distances for a laser of " + std::to_string(laser_.scan_size) + " beams");
    }
    const OdometryStep increment =
        first_ ? OdometryStep{0.0, 0.0, 0.0} : odometry_step(previous_odometry_, sweep.odometry);
    const double dt_s = first_ ? 0.0 : sweep.timestamp_s - previous_timestamp_s_;
    const Velocities velocities = sweep_velocities(sweep, increment, dt_s);
    first_ = false;
    previous_odometry_ = sweep.odometry;
    previous_timestamp_s_ = sweep.timestamp_s;

    auto clock = std::chrono::steady_clock::now();
    update_scan(&scan_, laser_, sweep.distances_mm.data(), settings_.hole_width_mm, velocities.speed_mm_per_s,
                velocities.turn_rate_degrees_per_s);
    times_.scan_update_s += seconds_since(clock);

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
    estimate_ = search_from(predict_pose(estimate_, increment));
    const int32_t distance = distance_scan_to_map(&map_, &scan_, estimate_);
    times_.tracking_s += seconds_since(clock);
    const double match = match_of(distance);
    poor_ = match < settings_.lost_match ? poor_ + 1 : 0;
    if (poor_ < settings_.lost_sweeps) return {estimate_, distance, match, LocalizationState::tracking, 1};
    if (!settings_.recover) return {estimate_, distance, match, LocalizationState::lost, 1};
    // Lost: search the whole map with this very scan.
    ++recoveries_;
    const Position tracked = estimate_;
    begin_global(true, &tracked);
    LocalizedSweep result = follow_hypotheses(OdometryStep{0.0, 0.0, 0.0});
    result.state = LocalizationState::lost;
    return result;
}

void Localizer::begin_global(bool recovering, const Position* keep) {
    const auto clock = std::chrono::steady_clock::now();
    recovering_ = recovering;
    hypotheses_.clear();
    for (const PoseCandidate& c : global_.search(scan_, laser_, randomizer_)) {
        hypotheses_.push_back({c.pose, 0});
    }
    if (keep != nullptr) hypotheses_.push_back({*keep, 0});
    // The sweep of the search counts as the first one followed.
    settle_left_ = settings_.settle_sweeps + 1;
    poor_ = 0;
    times_.global_s += seconds_since(clock);
}

LocalizedSweep Localizer::follow_hypotheses(const OdometryStep& increment) {
    const auto clock = std::chrono::steady_clock::now();
    if (hypotheses_.empty()) {
        // Nothing on the map fits this scan (no free space, or no obstacle
        // point): try again with the next one.
        global_pending_ = true;
        times_.global_s += seconds_since(clock);
        const int32_t distance = distance_scan_to_map(&map_, &scan_, estimate_);
        return {estimate_, distance, match_of(distance), LocalizationState::initializing, 0};
    }
    for (Hypothesis& h : hypotheses_) {
        h.pose = search_from(predict_pose(h.pose, increment));
        h.total += ranked(distance_scan_to_map(&map_, &scan_, h.pose));
    }
    // Hypotheses that have run into one another are one: keep the better.
    std::vector<Hypothesis> kept;
    for (const Hypothesis& h : hypotheses_) {
        auto same = std::find_if(kept.begin(), kept.end(), [&](const Hypothesis& k) { return same_place(k.pose, h.pose); });
        if (same == kept.end()) {
            kept.push_back(h);
        } else if (h.total < same->total) {
            *same = h;
        }
    }
    hypotheses_ = std::move(kept);
    const auto best = std::min_element(hypotheses_.begin(), hypotheses_.end(),
                                       [](const Hypothesis& a, const Hypothesis& b) { return a.total < b.total; });
    estimate_ = best->pose;
    const int32_t count = static_cast<int32_t>(hypotheses_.size());
    const int32_t distance = distance_scan_to_map(&map_, &scan_, estimate_);
    LocalizationState state = LocalizationState::initializing;
    if (--settle_left_ <= 0) {
        hypotheses_.clear();
        state = recovering_ ? LocalizationState::recovered : LocalizationState::tracking;
        recovering_ = false;
    }
    times_.global_s += seconds_since(clock);
    return {estimate_, distance, match_of(distance), state, count};
}

}  // namespace tarnwick
