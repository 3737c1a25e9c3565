#include "slam/slam_session.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "slam/slam_outputs.h"

namespace tarnwick {

namespace {

// The front end's trust in the odometry's heading tightened this sweep's
// motion prior (the first sweep has none): its pose already holds the
// odometry's turn, which the back end must not count a second time.
bool held_to_odometry(const SweepResult& result, const SlamSettings& settings) {
    return result.prior_degrees > 0.0 && result.prior_degrees < settings.prior_degrees;
}

// Its trust in the odometry's distance tightened the prior along the
// heading: along a corridor the pose already follows the wheels, and the
// back end's edge for the odometry along a weak direction would count them
// twice (ACES's maps then localised worse: 130 of 200 runs within 0.05 m
// against 176 without that edge for such sweeps, ten maps by twenty
// localiser seeds).
bool held_along_odometry(const SweepResult& result, const SlamSettings& settings) {
    return result.prior_along_mm > 0.0 && result.prior_along_mm < settings.prior_xy_mm;
}

}  // namespace

SlamSettings sized_for_log(const SweepLog& log, const SlamSettings& settings, MapSizing sizing) {
    const bool start_given = settings.start_x_mm || settings.start_y_mm;
    if (sizing == MapSizing::auto_size) {
        if (start_given) {
            throw std::invalid_argument("auto_size puts the start at the map's centre; drop start_x_mm and start_y_mm");
        }
        return auto_sized(log, settings);
    }
    // A classic run or a given start falls through to the unchanged settings, as fixed sizing
    // does.
    if (sizing == MapSizing::explored && !settings.classic && !start_given) return explored_sized(log, settings);
    return settings;
}

SlamSession::SlamSession(const Laser& laser, const SlamSettings& settings, bool loop_closure,
                         const LoopClosureSettings& back_end)
    : laser_(laser),
      settings_(settings),
      back_end_settings_(back_end),
      loop_(std::make_unique<SlamLoop>(laser, settings)) {
    if (loop_closure && !settings.classic) {
        back_end_ = std::make_unique<LoopCloser>(back_end);
        loop_->probe_weak_direction(back_end.weak_probe_mm);
    }
}

SlamSession::~SlamSession() = default;

Position SlamSession::step(const Sweep& sweep) {
    const Position pose = advance(sweep);
    if (back_end_) sweeps_.push_back(sweep);
    return pose;
}

Position SlamSession::step(Sweep&& sweep) {
    const Position pose = advance(sweep);
    if (back_end_) sweeps_.push_back(std::move(sweep));
    return pose;
}

Position SlamSession::advance(const Sweep& sweep) {
    if (finished_) throw SessionFinished("the run is finished (its loops are closed): start a new loop");
    const Position pose = loop_->step(sweep);
    sequential_.push_back({sweep.timestamp_s, pose});
    if (odometry_.empty()) first_odometry_ = sweep.odometry;
    odometry_.push_back({sweep.timestamp_s, odometry_in_map(start_pose(settings_), first_odometry_, sweep.odometry)});
    results_.push_back(loop_->last_result());
    if (back_end_) {
        // A sweep the front end did not draw gives the back end its pose but no points.
        const bool drawn = loop_->last_result().integrated;
        // The odometry's translation along a weak direction counts even where
        // the front end held its heading to the odometry's turn, but not
        // where it held the match along the heading to the wheels (the sweep
        // then names no weak direction; it still makes keyframes by the
        // odometry's distance).
        std::optional<WeakMatch> weak;
        if (back_end_settings_.weak_probe_mm > 0.0) {
            WeakDirection direction = loop_->last_result().weak;
            if (held_along_odometry(loop_->last_result(), settings_)) direction.ratio = -1.0;
            weak = WeakMatch{direction, sweep.odometry};
        }
        back_end_->add_sweep(sweep.timestamp_s, pose,
                             drawn ? LoopCloser::obstacle_points(loop_->scan()) : std::vector<Point2D>{},
                             held_to_odometry(loop_->last_result(), settings_) ? std::nullopt
                                                                                 : std::optional(sweep.odometry),
                             weak);
        drawn_.push_back(drawn);
    }
    return pose;
}

void SlamSession::finish() {
    if (finished_ || !back_end_) return;
    back_end_->finish();
    loop_->release_map();  // one map at a time in memory
    const std::vector<Position> poses = back_end_->trajectory();
    render_ = std::make_unique<MapRender>(laser_, settings_);
    for (size_t i = 0; i < sweeps_.size(); ++i) {
        render_->add(sweeps_[i], poses[i], drawn_[i]);
        optimised_.push_back({sweeps_[i].timestamp_s, poses[i]});
    }
    sweeps_.clear();
    finished_ = true;
}

const Map& SlamSession::map() const { return render_ ? render_->map() : loop_->map(); }

std::vector<LoopCandidate> SlamSession::loop_candidates() const {
    return back_end_ ? back_end_->candidates() : std::vector<LoopCandidate>{};
}

LoopClosureStats SlamSession::loop_stats() const { return back_end_ ? back_end_->stats() : LoopClosureStats{}; }

void SlamSession::write_outputs(const std::string& folder) {
    finish();
    // This local must outlive the write, which gets its address. A back end that found no loops
    // still passes a pointer to an empty list, so loops.csv is written.
    const std::vector<LoopCandidate> loops = loop_candidates();
    write_slam_outputs(folder, SlamRunOutputs{map(), settings_.classic, trajectory(), sequential_, results_,
                                              odometry_, back_end_ ? &loops : nullptr});
}

}  // namespace tarnwick
