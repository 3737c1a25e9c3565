#include "slam/loop_closure.h"

#include "slam/free_space_check.h"
#include "slam/median.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <queue>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "core/exact_math.h"

namespace tarnwick {

namespace {


double seconds_since(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

Pose2D to_metres(const Position& p) {
    return Pose2D{p.x_mm / 1000.0, p.y_mm / 1000.0, wrap_radians(exact::radians(p.theta_degrees))};
}

Pose2D transformed(const Pose2D& frame, const Point2D& p) {
    const Pose2D q = compose(frame, Pose2D{p.x, p.y, 0.0});
    return q;
}

// At most one point per cell of the given size, the first one in the
// order given: a fixed, order-defined thinning. With the points' facings,
// one per cell and facing sector, and the facings thinned alike: the two
// faces of a thin wall may share a cell, and both are kept.
void thin(std::vector<Point2D>& points, std::vector<double>* facing, double cell_m) {
    std::set<std::tuple<int64_t, int64_t, int32_t>> seen;
    size_t kept = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        const Point2D p = points[i];
        const int32_t sector = facing != nullptr ? FacingGrids::sector_of((*facing)[i]) : 0;
        const auto key = std::make_tuple(static_cast<int64_t>(std::floor(p.x / cell_m)),
                                         static_cast<int64_t>(std::floor(p.y / cell_m)), sector);
        if (seen.insert(key).second) {
            points[kept] = p;
            if (facing != nullptr) (*facing)[kept] = (*facing)[i];
            ++kept;
        }
    }
    points.resize(kept);
    if (facing != nullptr) facing->resize(kept);
}

// Neighbours in a keyframe's scan farther apart than this do not make the
// line a point's facing is square to.
constexpr double kFacingGapM = 0.5;

}  // namespace

LoopCloser::LoopCloser(const LoopClosureSettings& settings)
    : settings_(settings), index_(settings.max_window_m + settings.overlap_m) {
    const LoopClosureSettings& s = settings;
    if (!(std::isfinite(s.weak_probe_mm) && s.weak_probe_mm >= 0.0 && s.weak_max_ratio >= 0.0 &&
          s.weak_max_ratio <= 1.0 && std::isfinite(s.weak_sigma_m) && s.weak_sigma_m > 0.0 &&
          std::isfinite(s.weak_sigma_per_m) && s.weak_sigma_per_m >= 0.0)) {
        throw std::invalid_argument(
            "loop_weak_probe_mm must be finite and not negative, loop_weak_max_ratio in 0..1, loop_weak_sigma_m "
            "positive and loop_weak_sigma_per_m not negative");
    }
}

std::vector<Point2D> LoopCloser::obstacle_points(const Scan& scan) {
    std::vector<Point2D> points;
    points.reserve(static_cast<size_t>(scan.point_count));
    for (int32_t i = 0; i < scan.point_count; ++i) {
        if (scan.point_value[i] == OBSTACLE_VALUE) points.push_back({scan.point_x_mm[i], scan.point_y_mm[i]});
    }
    return points;
}

void LoopCloser::add_sweep(double timestamp_s, const Position& sequential,
                           const std::vector<Point2D>& obstacle_points_mm, const std::optional<Position>& odometry,
                           const std::optional<WeakMatch>& weak) {
    const auto started = std::chrono::steady_clock::now();
    const Pose2D pose = to_metres(sequential);
    const bool weak_edges = weak && settings_.weak_probe_mm > 0.0 && settings_.weak_max_ratio > 0.0;
    if (!keyframes_.empty()) {
        // This sweep belongs to the motion that ends at the next keyframe,
        // which may be its own.
        ++weak_sweeps_;
        const WeakDirection& d = weak_edges ? weak->direction : WeakDirection{};
        if (d.ratio >= 0.0 && d.ratio < settings_.weak_max_ratio) {
            const double flat = 1.0 - (d.ratio / settings_.weak_max_ratio);
            weak_xx_ += flat * (d.x * d.x);
            weak_xy_ += flat * (d.x * d.y);
            weak_yy_ += flat * (d.y * d.y);
        }
    }
    bool new_keyframe = keyframes_.empty();
    if (!new_keyframe) {
        const Pose2D moved = between(keyframes_.back().sequential, pose);
        new_keyframe = std::hypot(moved.x, moved.y) >= settings_.keyframe_distance_m ||
                       std::fabs(moved.theta) >= settings_.keyframe_angle_rad;
        // Where the front end slips along a corridor its motion falls short:
        // the odometry's distance makes keyframes too, so that the edges
        // along the corridor span no more than a keyframe's distance. (Only
        // where a sweep since the last keyframe was flat, it made the maps of
        // ACES localise worse: a median of 0.135 m against 0.065 over ten
        // maps and ten localiser seeds.)
        const std::optional<Pose2D>& last_wheels = keyframes_.back().weak_odometry;
        if (weak_edges && last_wheels) {
            const Pose2D wheels = between(*last_wheels, to_metres(weak->odometry));
            new_keyframe = new_keyframe || std::hypot(wheels.x, wheels.y) >= settings_.keyframe_distance_m;
        }
    }
    if (new_keyframe) {
        std::optional<Pose2D> odometry_m;
        if (odometry) odometry_m = to_metres(*odometry);
        std::optional<Pose2D> weak_odometry_m;
        if (weak_edges) weak_odometry_m = to_metres(weak->odometry);
        add_keyframe(timestamp_s, pose, obstacle_points_mm, odometry_m, weak_odometry_m);
    }
    const int32_t keyframe = static_cast<int32_t>(keyframes_.size()) - 1;
    sweeps_.push_back({keyframe, between(keyframes_.back().sequential, pose), sequential.theta_degrees});
    last_block_listed_ = false;
    block_seconds_ += seconds_since(started);
    if (sweeps_.size() % 1000 == 0) {
        stats_.seconds_per_1000_sweeps.push_back(block_seconds_);
        block_seconds_ = 0.0;
    }
}

Pose2D LoopCloser::add_motion_edges(int32_t index, const Pose2D& motion, const std::optional<Pose2D>& odometry_motion,
                                    const std::optional<Pose2D>& weak_motion) {
    const LoopClosureSettings& s = settings_;
    const double distance = std::hypot(motion.x, motion.y);
    GraphEdge edge;
    edge.from = index - 1;
    edge.to = index;
    edge.measured = motion;
    edge.sigma_xy_m = s.motion_sigma_xy_m + (s.motion_sigma_xy_per_m * distance);
    edge.sigma_theta_rad = s.motion_sigma_theta_rad + (s.motion_sigma_theta_per_rad * std::fabs(motion.theta));
    // The direction the sweeps since the last keyframe could not pin: the
    // principal axis of their mean flatness-weighted outer products, whose
    // eigenvalue (at most 1) is how flat the score was along it throughout.
    double flat = 0.0;
    Pose2D along{};
    if (weak_motion && weak_sweeps_ > 0) {
        const double n = static_cast<double>(weak_sweeps_);
        const double xx = weak_xx_ / n, xy = weak_xy_ / n, yy = weak_yy_ / n;
        flat = std::min(1.0, ((xx + yy) / 2.0) + std::hypot((xx - yy) / 2.0, xy));
        const double phi = 0.5 * std::atan2(2.0 * xy, xx - yy);
        // Into the frame of the keyframe the motion is measured from.
        along = between(Pose2D{0.0, 0.0, keyframes_[index - 1].sequential.theta},
                        Pose2D{std::cos(phi), std::sin(phi), 0.0});
        const double length = std::hypot(along.x, along.y);
        along.x /= length;
        along.y /= length;
    }
    Pose2D best = motion;
    if (flat > 0.0) {
        GraphEdge front = edge;
        front.along_x = along.x;
        front.along_y = along.y;
        front.along_weight = 1.0 - flat;
        graph_.add_edge(front);
        GraphEdge wheels = edge;
        wheels.measured = *weak_motion;
        wheels.sigma_xy_m =
            s.weak_sigma_m + (s.weak_sigma_per_m * std::hypot(wheels.measured.x, wheels.measured.y));
        wheels.along_x = along.x;
        wheels.along_y = along.y;
        wheels.along_weight = flat;
        wheels.along_only = true;
        graph_.add_edge(wheels);
        ++stats_.weak_edges;
        // The two meet along the direction in the mean weighted by their
        // information there; across it the front end's stands.
        const double front_information = (1.0 - flat) / (edge.sigma_xy_m * edge.sigma_xy_m);
        const double wheels_information = flat / (wheels.sigma_xy_m * wheels.sigma_xy_m);
        const double share = wheels_information / (front_information + wheels_information);
        const double gap =
            (along.x * (wheels.measured.x - motion.x)) + (along.y * (wheels.measured.y - motion.y));
        best.x = motion.x + ((share * gap) * along.x);
        best.y = motion.y + ((share * gap) * along.y);
    } else {
        graph_.add_edge(edge);
    }
    if (!odometry_motion || !s.odometry_edges || s.odometry_window_keyframes <= 0) return best;

    // The odometry's turn against the front end's.
    const double turn_gap = wrap_radians(odometry_motion->theta - motion.theta);
    disagreements_.push_back(turn_gap / edge.sigma_theta_rad);
    if (disagreements_.size() > static_cast<size_t>(s.odometry_window_keyframes)) {
        disagreements_.erase(disagreements_.begin());
    }
    // Until the window is full the spread is not known well enough.
    if (disagreements_.size() < static_cast<size_t>(s.odometry_window_keyframes)) return best;
    // The gaps in units of the front end's deviation. Their scatter about
    // their median (the median absolute deviation of a Gaussian is 0.6745
    // deviations) holds both errors, whose variances add, and what the
    // front end's leaves is the odometry's. Their median is a drift of one
    // of the two, which the gaps cannot tell apart: it is laid on the
    // odometry, and as a drift adds up over the window's n edges as noise
    // of sqrt(n) times its size would, it counts n times over.
    const double bias = median_of(disagreements_);
    std::vector<double> scatter;
    scatter.reserve(disagreements_.size());
    for (const double z : disagreements_) scatter.push_back(std::fabs(z - bias));
    const double spread = median_of(std::move(scatter)) / 0.6745;
    const double n = static_cast<double>(disagreements_.size());
    const double ratio = std::sqrt(std::max(s.odometry_min_ratio * s.odometry_min_ratio, (spread * spread) - 1.0) +
                                   (n * bias * bias));
    // The odometry's deviation in proportion to the front end's on every
    // edge: the two then share each turn in the same proportion, straight
    // or turning (a front end that turns late would otherwise have its
    // late turn counted as well as the odometry's timely one).
    GraphEdge odometry = edge;
    odometry.measured = *odometry_motion;
    odometry.sigma_theta_rad = ratio * edge.sigma_theta_rad;
    odometry.heading_only = true;
    graph_.add_edge(odometry);
    ++stats_.odometry_edges;
    // Where the graph's optimum puts the new node, the two edges alone:
    // their weighted mean.
    const double share = 1.0 / (1.0 + (ratio * ratio));
    return Pose2D{best.x, best.y, wrap_radians(motion.theta + (share * turn_gap))};
}

void LoopCloser::add_keyframe(double timestamp_s, const Pose2D& sequential, const std::vector<Point2D>& points_mm,
                              const std::optional<Pose2D>& odometry, const std::optional<Pose2D>& weak_odometry) {
    std::vector<Point2D> points;
    points.reserve(points_mm.size());
    for (const Point2D& p : points_mm) points.push_back({p.x / 1000.0, p.y / 1000.0});
    thin(points, nullptr, settings_.resolution_m);
    Keyframe keyframe{timestamp_s, sequential, std::move(points), {}, odometry, weak_odometry};
    if (settings_.facing_match) keyframe.facing = facing_of(keyframe.points, kFacingGapM);

    const int32_t index = static_cast<int32_t>(keyframes_.size());
    if (index == 0) {
        graph_.add_node(sequential);
    } else {
        // The motion since the last keyframe, laid at the graph's current
        // estimate of that keyframe.
        const Keyframe& previous = keyframes_.back();
        const Pose2D motion = between(previous.sequential, sequential);
        std::optional<Pose2D> odometry_motion;
        if (odometry && previous.odometry) odometry_motion = between(*previous.odometry, *odometry);
        std::optional<Pose2D> weak_motion;
        if (weak_odometry && previous.weak_odometry) weak_motion = between(*previous.weak_odometry, *weak_odometry);
        graph_.add_node(compose(graph_.pose(index - 1), motion));
        graph_.set_pose(index, compose(graph_.pose(index - 1),
                                       add_motion_edges(index, motion, odometry_motion, weak_motion)));
        weak_sweeps_ = 0;
        weak_xx_ = weak_xy_ = weak_yy_ = 0.0;
        adjacency_[index - 1].push_back({index, std::hypot(motion.x, motion.y), std::fabs(motion.theta)});
    }
    adjacency_.emplace_back();
    if (index > 0) {
        const Link& forward = adjacency_[index - 1].back();
        adjacency_[index].push_back({index - 1, forward.length, forward.turn});
    }
    keyframes_.push_back(std::move(keyframe));
    index_.add(graph_.pose(index).x, graph_.pose(index).y);
    ++stats_.keyframes;

    look_for_loop(index);
    // Loops that did not move the graph wait, the longer the larger the
    // graph: each optimisation costs about as much as the graph is large.
    const double share = std::ceil(settings_.optimise_every_share * static_cast<double>(keyframes_.size()));
    const int32_t every = std::max(settings_.optimise_every_keyframes, static_cast<int32_t>(share));
    if (pending_loops_ > 0 && index - last_optimised_keyframe_ >= every) optimise();
}

void LoopCloser::reindex() {
    index_.clear();
    for (size_t k = 0; k < keyframes_.size(); ++k) {
        const Pose2D& p = graph_.pose(static_cast<int>(k));
        index_.add(p.x, p.y);
    }
}

std::vector<int32_t> LoopCloser::keyframes_near(const Pose2D& pose, double radius, int32_t newest) const {
    if (settings_.bounded_lookup) return index_.within(pose.x, pose.y, radius, newest);
    std::vector<int32_t> near;
    for (int32_t k = 0; k <= newest; ++k) {
        const Pose2D p = graph_.pose(k);
        if (std::hypot(p.x - pose.x, p.y - pose.y) <= radius) near.push_back(k);
    }
    return near;
}

namespace {

// The path length beyond which a window that grows by per_m a metre from
// base is at its cap (with a little to spare for rounding), or 0 for one
// that does not grow.
double growth_limit(double base, double per_m, double cap) {
    if (!(per_m > 0.0)) return 0.0;
    return (1.001 * std::max(0.0, cap - base) / per_m) + 1e-6;
}

double grown(double base, double per_m, double cap, double path) {
    if (std::isinf(path)) return per_m > 0.0 ? cap : std::min(cap, base);
    return std::min(cap, base + (per_m * path));
}

}  // namespace

double LoopCloser::window_for(double path) const {
    return grown(settings_.window_m, settings_.window_per_m, settings_.max_window_m, path);
}

double LoopCloser::window_rad_for(double path, double turn) const {
    // The turns along the path widen it too: a front end misjudges a turn
    // by a share of it, and a sharp turn can be misjudged by far more than
    // the metres around it would allow.
    const double by_path = grown(settings_.window_rad, settings_.window_rad_per_m, settings_.max_window_rad, path);
    return std::min(settings_.max_window_rad, by_path + (settings_.window_rad_per_rad * turn));
}

std::vector<LoopCloser::PathSpan> LoopCloser::path_lengths(int32_t from, const std::vector<int32_t>& targets) {
    // Dijkstra over the graph, edges weighted by the path they stand for.
    // Bounded, it stops once every target is reached or the path is longer
    // than any window grows; the lengths it finds are the full search's.
    const LoopClosureSettings& s = settings_;
    const double inf = std::numeric_limits<double>::infinity();
    const double limit = settings_.bounded_lookup
                             ? std::max(growth_limit(s.window_m, s.window_per_m, s.max_window_m),
                                        growth_limit(s.window_rad, s.window_rad_per_m, s.max_window_rad))
                             : inf;
    distance_.resize(keyframes_.size(), inf);
    turned_.resize(keyframes_.size(), 0.0);
    for (const int32_t k : reached_) distance_[k] = inf;
    reached_.clear();
    // 1 for a target not yet settled, 2 once settled; 0 elsewhere.
    std::vector<char>& wanted = wanted_;
    wanted.resize(keyframes_.size(), 0);
    size_t waiting = 0;
    for (const int32_t k : targets) {
        if (wanted[k] == 0) {
            wanted[k] = 1;
            ++waiting;
        }
    }
    using Entry = std::pair<double, int32_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
    distance_[from] = 0.0;
    turned_[from] = 0.0;
    reached_.push_back(from);
    queue.push({0.0, from});
    while (!queue.empty()) {
        const auto [d, node] = queue.top();
        queue.pop();
        if (d > distance_[node]) continue;
        if (d > limit) break;
        if (settings_.bounded_lookup && wanted[node] == 1) {
            wanted[node] = 2;
            if (--waiting == 0) break;
        }
        for (const Link& link : adjacency_[node]) {
            const int32_t next = link.to;
            const double through = d + link.length;
            if (through < distance_[next]) {
                if (std::isinf(distance_[next])) reached_.push_back(next);
                distance_[next] = through;
                // The turns along the shortest path.
                turned_[next] = turned_[node] + link.turn;
                queue.push({through, next});
            }
        }
    }
    std::vector<PathSpan> lengths;
    lengths.reserve(targets.size());
    for (const int32_t k : targets) {
        // Only a settled length is final.
        const bool settled = !settings_.bounded_lookup || wanted[k] == 2;
        lengths.push_back(settled ? PathSpan{distance_[k], turned_[k]} : PathSpan{inf, 0.0});
    }
    for (const int32_t k : targets) wanted[k] = 0;
    return lengths;
}

std::vector<Point2D> LoopCloser::points_in_frame(int32_t frame, int32_t first, int32_t last,
                                                 std::vector<double>* facing) const {
    std::vector<Point2D> out;
    if (facing != nullptr) facing->clear();
    const Pose2D origin = graph_.pose(frame);
    for (int32_t k = first; k <= last; ++k) {
        const Pose2D relative = between(origin, graph_.pose(k));
        for (const Point2D& p : keyframes_[k].points) {
            const Pose2D q = transformed(relative, p);
            out.push_back({q.x, q.y});
        }
        if (facing != nullptr) {
            for (const double f : keyframes_[k].facing) facing->push_back(wrap_radians(f + relative.theta));
        }
    }
    thin(out, facing, settings_.resolution_m);
    return out;
}

void LoopCloser::look_for_loop(int32_t query) {
    const LoopClosureSettings& s = settings_;
    const Keyframe& current = keyframes_[query];
    const Pose2D here = graph_.pose(query);
    // The youngest keyframe old enough to close a loop with.
    int32_t newest = query - s.min_keyframe_gap;
    while (newest >= 0 && current.timestamp_s - keyframes_[newest].timestamp_s < s.min_time_gap_s) --newest;
    if (newest < 0) return;
    // Near enough by the current estimate to be worth the graph search.
    const std::vector<int32_t> near = keyframes_near(here, s.max_window_m + s.overlap_m, newest);
    if (near.empty()) return;

    const std::vector<PathSpan> path = path_lengths(query, near);
    int32_t target = -1;
    double target_distance = 0.0;
    double target_window = 0.0;
    PathSpan target_path;
    // Every other keyframe (with alternate_passes) the target is the nearest
    // keyframe of the oldest pass by this place (a run of keyframes close in
    // number), so that loops tie the run to its first visit as well as to
    // its latest; otherwise the nearest of all.
    const bool oldest_pass = s.alternate_passes && query % 2 == 1;
    int32_t previous = -1;
    for (size_t i = 0; i < near.size(); ++i) {
        const int32_t k = near[i];
        const double window = window_for(path[i].length);
        const Pose2D p = graph_.pose(k);
        const double distance = std::hypot(p.x - here.x, p.y - here.y);
        if (distance > window + s.overlap_m) continue;
        if (oldest_pass && target >= 0 && k - previous > s.pass_gap_keyframes) break;
        previous = k;
        // The nearest, the older on a tie.
        if (target < 0 || distance < target_distance) {
            target = k;
            target_distance = distance;
            target_window = window;
            target_path = path[i];
        }
    }
    if (target < 0) return;

    const auto started = std::chrono::steady_clock::now();
    const int32_t first = std::max(0, target - s.submap_keyframes);
    const int32_t last = std::min(newest, target + s.submap_keyframes);
    std::vector<double> submap_facing;
    std::vector<double> query_facing;
    const bool facing = s.facing_match;
    const std::vector<Point2D> submap = points_in_frame(target, first, last, facing ? &submap_facing : nullptr);
    std::vector<Point2D> scan;
    std::vector<double> scan_facing;
    const std::vector<Point2D> query_points =
        points_in_frame(query, std::max(0, query - s.query_keyframes + 1), query, facing ? &query_facing : nullptr);
    for (size_t i = 0; i < query_points.size(); ++i) {
        const Point2D& p = query_points[i];
        if (std::hypot(p.x, p.y) > s.match_range_m) continue;
        scan.push_back(p);
        if (facing) scan_facing.push_back(query_facing[i]);
    }
    LoopCandidate candidate;
    candidate.query_keyframe = query;
    candidate.target_keyframe = target;
    candidate.query_time_s = current.timestamp_s;
    candidate.target_time_s = keyframes_[target].timestamp_s;
    candidate.window_m = target_window;
    if (submap.size() < 10 || scan.size() < 10) return;

    SearchWindow window;
    window.centre = between(graph_.pose(target), here);
    // Cells only where the query's points can land over the window, and
    // where the free-space check looks: a submap's far walls (the hospital's
    // halls reach 50 m and more) would otherwise make every grid, and its
    // max-grids, tens of times larger than the match needs, and the cost of
    // a candidate grow with the building rather than with its window.
    double farthest = s.free_space_range_m;
    for (const Point2D& p : scan) farthest = std::max(farthest, std::hypot(p.x, p.y));
    const double reach = farthest + (std::sqrt(2.0) * target_window) + (2.0 * s.resolution_m);
    const GridBounds cells{window.centre.x - reach, window.centre.y - reach, window.centre.x + reach,
                           window.centre.y + reach};
    const double margin = (3.0 * s.sigma_m) + s.resolution_m;
    const ProbabilityGrid grid(submap, s.resolution_m, s.sigma_m, margin, cells);
    std::optional<FacingGrids> facing_grids;
    if (facing) facing_grids.emplace(submap, submap_facing, s.resolution_m, s.sigma_m, margin, cells);
    window.half_width_m = target_window;
    window.half_angle_rad = window_rad_for(target_path.length, target_path.turn);
    window.step_range_m = s.angle_step_range_m;
    MatchOptions options;
    options.min_score = s.min_score;
    options.exclusion_m = s.exclusion_m;
    options.exclusion_rad = s.exclusion_rad;
    // Only whether the match leads by the margin decides; how far a clear
    // lead goes would cost the largest searches of all (a true loop found
    // at the window's cap scored 450 000 nodes, ten times its match).
    options.runner_up_within = s.ambiguity_margin;
    const std::optional<MatchResult> match =
        facing ? match_branch_and_bound(*facing_grids, scan, scan_facing, window, options)
               : match_branch_and_bound(grid, scan, window, options);
    stats_.matching_s += seconds_since(started);
    ++stats_.candidates;

    if (!match) {
        candidate.status = "low score";
    } else {
        candidate.score = match->score;
        candidate.runner_up = match->runner_up_score;
        candidate.measured = match->pose;
        candidate.correction = between(window.centre, match->pose);
        // What the submap saw as free space, against the query keyframe's own
        // view at the match.
        std::vector<RaySet> submap_rays;
        for (int32_t k = first; k <= last; ++k) {
            const Pose2D relative = between(graph_.pose(target), graph_.pose(k));
            RaySet set{{relative.x, relative.y}, {}};
            for (const Point2D& p : keyframes_[k].points) {
                const Pose2D q = transformed(relative, p);
                set.points.push_back({q.x, q.y});
            }
            submap_rays.push_back(std::move(set));
        }
        const double stop_short = (3.0 * s.sigma_m) + s.resolution_m;
        const FreeSpaceGrid free(grid, submap_rays, stop_short, s.free_space_range_m);
        candidate.conflict =
            free_space_conflict(grid, free, RaySet{{0.0, 0.0}, current.points}, match->pose, stop_short,
                                s.free_space_range_m);
        // The query's keyframes, laid by the match, must stand in that free
        // space.
        int32_t standing = 0;
        const int32_t query_first = std::max(0, query - s.query_keyframes + 1);
        for (int32_t k = query_first; k <= query; ++k) {
            const Pose2D at = compose(match->pose, between(here, graph_.pose(k)));
            standing += seen_free(grid, free, {at.x, at.y});
        }
        // A match that would move the graph must contradict less.
        const bool small = std::hypot(candidate.correction.x, candidate.correction.y) <= s.small_correction_m &&
                           std::fabs(candidate.correction.theta) <= s.small_correction_rad;
        const double max_conflict = small ? s.max_conflict : s.max_conflict_moving;
        if (match->score - match->runner_up_score < s.ambiguity_margin) {
            candidate.status = "ambiguous";
        } else if (candidate.conflict > max_conflict || standing * 2 <= query - query_first + 1) {
            candidate.status = "conflicting";
        } else {
            GraphEdge edge;
            edge.from = target;
            edge.to = query;
            const double step = s.resolution_m / s.angle_step_range_m;
            edge.measured = facing ? refine_match(*facing_grids, scan, scan_facing, match->pose, step)
                                   : refine_match(grid, scan, match->pose, step);
            candidate.measured = edge.measured;
            edge.sigma_xy_m = s.loop_sigma_xy_m;
            edge.sigma_theta_rad = s.loop_sigma_theta_rad;
            edge.robust = true;
            // How the match would move the graph around the query: a
            // transform of the map's frame.
            const Pose2D shift = compose(compose(graph_.pose(target), match->pose), inverse(here));
            // The two agree when they take the robot to the same place: a
            // comparison of the shifts themselves would grow with the
            // distance from the map's origin.
            bool agrees = unconfirmed_ && query - unconfirmed_->query <= s.confirm_within_keyframes &&
                          std::fabs(wrap_radians(shift.theta - unconfirmed_->shift.theta)) <= s.agreement_rad;
            if (agrees) {
                const Pose2D by_this = compose(shift, here);
                const Pose2D by_that = compose(unconfirmed_->shift, here);
                agrees = std::hypot(by_this.x - by_that.x, by_this.y - by_that.y) <= s.agreement_m;
            }
            if (small && !agrees && tied_nearby(query, target)) {
                // The place is tied already: another edge would add little
                // to the graph but its share of every later optimisation.
                candidate.status = "redundant";
            } else if (small || agrees) {
                candidate.status = "accepted";
                if (agrees) add_loop_edge(unconfirmed_->edge, unconfirmed_->candidate);
                unconfirmed_.reset();
                add_loop_edge(edge, candidates_.size());
            } else {
                // A loop that would move the graph waits for a second match
                // that moves it the same way.
                candidate.status = "unconfirmed";
                unconfirmed_ = Unconfirmed{query, shift, edge, candidates_.size()};
            }
        }
    }
    const bool moves = candidate.status == "accepted" &&
                       (std::hypot(candidate.correction.x, candidate.correction.y) > s.small_correction_m ||
                        std::fabs(candidate.correction.theta) > s.small_correction_rad);
    candidates_.push_back(candidate);
    // A loop that moves the graph is optimised at once: until then the
    // graph's poses would disagree with the short path the new edge makes,
    // and the next windows, narrowed by that path, would miss.
    if (moves) optimise();
}

bool LoopCloser::tied_nearby(int32_t query, int32_t target) const {
    const int32_t k = settings_.redundant_within_keyframes;
    if (k <= 0) return false;
    for (int32_t q = std::max(0, query - k); q <= query; ++q) {
        for (const Link& link : adjacency_[q]) {
            if (link.length == 0.0 && std::abs(link.to - target) <= k && std::abs(link.to - q) > 1) return true;
        }
    }
    return false;
}

void LoopCloser::add_loop_edge(const GraphEdge& edge, size_t candidate) {
    // The candidate being verified is not listed yet; an earlier one is.
    if (candidate < candidates_.size()) candidates_[candidate].status = "accepted";
    loop_edges_.push_back({graph_.add_edge(edge), candidate});
    adjacency_[edge.from].push_back({edge.to, 0.0, 0.0});
    adjacency_[edge.to].push_back({edge.from, 0.0, 0.0});
    ++pending_loops_;
    ++stats_.accepted;
}

void LoopCloser::optimise() {
    // Twice at most: once with every loop, and again without the loops that
    // the first fit could not reconcile with the rest of the graph.
    for (int pass = 0; pass < 2; ++pass) {
        const OptimiseReport report = graph_.optimise(settings_.max_iterations);
        stats_.optimisation_s += report.seconds;
        ++stats_.optimisations;
        bool dropped = false;
        for (const auto& [edge, candidate] : loop_edges_) {
            if (!graph_.edge(edge).active) continue;
            const Pose2D error = graph_.edge_error(edge);
            if (std::hypot(error.x, error.y) > settings_.max_loop_error_m ||
                std::fabs(error.theta) > settings_.max_loop_error_rad) {
                graph_.deactivate_edge(edge);
                const LoopCandidate& c = candidates_[candidate];
                std::erase_if(adjacency_[c.target_keyframe], [&](const Link& e) { return e.to == c.query_keyframe && e.length == 0.0; });
                std::erase_if(adjacency_[c.query_keyframe], [&](const Link& e) { return e.to == c.target_keyframe && e.length == 0.0; });
                candidates_[candidate].status = "inconsistent";
                --stats_.accepted;
                dropped = true;
            }
        }
        if (!dropped) break;
    }
    pending_loops_ = 0;
    last_optimised_keyframe_ = static_cast<int32_t>(keyframes_.size()) - 1;
    reindex();
}

void LoopCloser::finish() {
    const auto started = std::chrono::steady_clock::now();
    if (pending_loops_ > 0) optimise();
    // The sweeps since the last full block, with the last optimisation.
    if (sweeps_.size() % 1000 != 0 && !last_block_listed_) {
        stats_.seconds_per_1000_sweeps.push_back(block_seconds_ + seconds_since(started));
        block_seconds_ = 0.0;
        last_block_listed_ = true;
    }
}

std::vector<Position> LoopCloser::trajectory() const {
    std::vector<Position> out;
    out.reserve(sweeps_.size());
    for (const SweepLink& link : sweeps_) {
        const Pose2D pose = compose(graph_.pose(link.keyframe), link.offset);
        const double degrees = exact::degrees(pose.theta);
        // The front end's heading plus the correction, so headings stay
        // continuous over the run as the front end keeps them.
        const double correction = exact::degrees(wrap_radians(exact::radians(degrees - link.sequential_theta_degrees)));
        out.push_back(Position{pose.x * 1000.0, pose.y * 1000.0, link.sequential_theta_degrees + correction});
    }
    return out;
}

}  // namespace tarnwick
