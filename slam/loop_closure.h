// The back end above the sequential front end: it keeps keyframes of the
// front end's poses (one each time the robot has moved or turned enough),
// ties consecutive keyframes by the front end's relative motion (and by the
// odometry's turn, weighed by how well it agrees with the front end, and by
// its distance along a bare corridor, where the match could not pin it), and looks
// for loops: an earlier keyframe, far enough back in time, that lies within
// the current pose's uncertainty. A candidate is verified by matching the
// last few keyframes' points against a submap of the earlier keyframe and
// its neighbours, over a window as wide as the uncertainty (branch and
// bound, slam/correlative_matcher.h). It becomes a loop edge only with a
// high score, a clear lead over the best match elsewhere in the window
// (symmetric corridors give two), little contradiction of the free space
// the submap saw, with the robot standing in that free space
// (slam/free_space_check.h), a second match that agrees when the loop would
// move the graph, and, once the graph is optimised, an error that agrees
// with the rest of the graph; otherwise it is recorded as
// rejected with its reason. The graph is optimised (slam/pose_graph.h) as
// loops are found, and every sweep's pose follows its keyframe.
//
// Bounds, per keyframe: one candidate verified, a submap of at most
// 2 x submap_keyframes + 1 keyframes, a query of query_keyframes, a window
// capped at max_window_m and max_window_rad; points stored per keyframe at
// most one per cell of the match grid. The match's grids hold only the cells
// that the query's points (within match_range_m) can reach over the window,
// so a candidate costs at most what the capped window and that range
// allow, however far the submap's walls reach. The graph grows with the path
// driven, not with time (a robot standing still adds no keyframe). The
// keyframes near the robot are found in a grid of cells
// (slam/keyframe_index.h), and the path to them by a graph search that
// stops once it has reached them all or has gone as far as the windows
// grow (beyond that every window is at its cap): neither looks at the rest
// of the graph. The whole graph is optimised at once only for a loop that
// moves it; loops that do not wait for the next optimisation, at most once
// every max(optimise_every_keyframes, optimise_every_share x keyframes)
// keyframes, so that the optimisations' cost per keyframe stays bounded as
// the graph grows; and a place already tied by a loop edge gets no second
// one from a loop that would not move the graph, so that driving the same
// corridors again and again does not thicken the graph with loop edges.
#ifndef TARNWICK_SLAM_LOOP_CLOSURE_H
#define TARNWICK_SLAM_LOOP_CLOSURE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/brennic.h"
#include "slam/correlative_matcher.h"
#include "slam/keyframe_index.h"
#include "slam/pose_graph.h"
#include "slam/slam_defaults.h"
#include "slam/weak_direction.h"

namespace tarnwick {

struct LoopClosureSettings {
    // A keyframe each time the front end's pose has moved this far or
    // turned this much since the last one.
    double keyframe_distance_m = defaults::loop_keyframe_distance_m;
    double keyframe_angle_rad = defaults::loop_keyframe_angle_rad;
    // Deviations of the front end's relative motion between keyframes: a
    // floor plus a share of the motion.
    double motion_sigma_xy_m = defaults::loop_motion_sigma_xy_m;
    double motion_sigma_xy_per_m = defaults::loop_motion_sigma_xy_per_m;
    double motion_sigma_theta_rad = defaults::loop_motion_sigma_theta_rad;
    double motion_sigma_theta_per_rad = defaults::loop_motion_sigma_theta_per_rad;
    // With the sweeps' odometry, a second edge between consecutive
    // keyframes: the odometry's turn. Its deviation is measured against the
    // front end's over the last odometry_window_keyframes edges: the
    // scatter of their disagreement less the front end's own deviation
    // (at least odometry_min_ratio of it), and the disagreement's median,
    // a drift, which counts against the odometry. Where the odometry agrees
    // with the front end closely it holds the heading that matching in a
    // featureless corridor lets drift; where it disagrees or drifts away it
    // weighs little. A steady drift of the front end is laid on the
    // odometry, so that a drifting odometry cannot bend the map.
    // The SLAM session gives the back end no odometry for sweeps whose
    // match the front end already held to the odometry's heading
    // (slam/odometry_trust.h): counted twice, it kept the hospital log from
    // its loops. Off by default all the same: on ACES the map they gave
    // localised far worse (0.9-1.4 m against 0.06-0.15 on the map without
    // them, four localiser seeds on the maps of seeds 42 and 7), though
    // MIT CSAIL's seed 7 gained (0.032 m against 0.059).
    bool odometry_edges = defaults::loop_odometry_edges != 0;
    int32_t odometry_window_keyframes = defaults::loop_odometry_window_keyframes;
    double odometry_min_ratio = defaults::loop_odometry_min_ratio;
    // Where the front end's match could not pin a direction (a bare
    // corridor: slam/weak_direction.h, read at each matched pose with probes
    // weak_probe_mm; 0: never), the odometry measures the motion between
    // keyframes along it. Each sweep's flatness is 1 - ratio / weak_max_ratio
    // (0 from that ratio up); over the sweeps between two keyframes, the
    // mean of flatness times the direction's outer product gives the
    // direction and its flatness f. The front end's motion edge then holds
    // the translation along that direction with 1 - f of its information
    // (the score's curvature is the match's information, and it is nearly
    // flat there), and a second edge holds the odometry's translation along
    // it alone with f times the information of a deviation of weak_sigma_m
    // plus weak_sigma_per_m per metre the odometry moved. A keyframe is
    // also made each time the odometry has moved keyframe_distance_m. The
    // front end keeps every pose it found; only the graph weighs them
    // differently.
    double weak_probe_mm = defaults::loop_weak_probe_mm;
    double weak_max_ratio = defaults::loop_weak_max_ratio;
    double weak_sigma_m = defaults::loop_weak_sigma_m;
    double weak_sigma_per_m = defaults::loop_weak_sigma_per_m;
    // Candidates: this far back in time and in keyframes.
    double min_time_gap_s = defaults::loop_min_time_gap_s;
    int32_t min_keyframe_gap = defaults::loop_min_keyframe_gap;
    // The uncertainty of the current pose relative to an earlier keyframe,
    // growing with the path between them in the graph. The cap must cover
    // the front end's drift over the longest stretch without a loop: the
    // hospital log drives 500 m and more of new corridors before it returns
    // to its start, and its front end then lies 10-20 m off (heading errors
    // of a few degrees, taken in halls the laser barely fits); capped at
    // 10 m, five of twelve seeds never closed that loop (0.54-0.85 m), at
    // 20 m one does not. The other benchmark logs never grow a window past
    // 10 m.
    double window_m = defaults::loop_window_m;
    double window_per_m = defaults::loop_window_per_m;
    double max_window_m = defaults::loop_max_window_m;
    double window_rad = defaults::loop_window_rad;
    double window_rad_per_m = defaults::loop_window_rad_per_m;
    // The heading's window grows with the front end's turns along that path
    // as well: a front end misjudges a sharp turn (MIT CSAIL's seed 7 turned
    // 16 degrees too far in one sweep) by far more than the metres driven
    // around it would allow, and a window too narrow then misses every
    // loop just after the turn.
    double window_rad_per_rad = defaults::loop_window_rad_per_rad;
    double max_window_rad = defaults::loop_max_window_rad;
    // How far beyond its window a keyframe may lie and still share the view.
    double overlap_m = defaults::loop_overlap_m;
    // Every other keyframe, try the oldest pass by the place instead of the
    // nearest keyframe of all; keyframes more than pass_gap_keyframes apart
    // in number belong to different passes.
    bool alternate_passes = defaults::loop_alternate_passes != 0;
    int32_t pass_gap_keyframes = defaults::loop_pass_gap_keyframes;

    // The match.
    int32_t query_keyframes = defaults::loop_query_keyframes;
    int32_t submap_keyframes = defaults::loop_submap_keyframes;
    double resolution_m = defaults::loop_resolution_m;
    double sigma_m = defaults::loop_sigma_m;
    double min_score = defaults::loop_min_score;
    // Each point matches only the submap's points whose surface faces its
    // way (slam/correlative_matcher.h, FacingGrids): a query facing its
    // target's way sees a wall's near face, one facing the other way may see
    // its far face, a wall's thickness off, and a submap that saw only the
    // face from the corridor pulled such queries forward by that much.
    bool facing_match = defaults::loop_facing_match != 0;
    // The query's points within this range of it are matched; the heading
    // step moves a point at angle_step_range_m by a cell.
    double match_range_m = defaults::loop_match_range_m;
    double angle_step_range_m = defaults::loop_angle_step_range_m;
    // The best match must lead the best one at least exclusion_m away (or
    // turned by exclusion_rad) by this much.
    double ambiguity_margin = defaults::loop_ambiguity_margin;
    double exclusion_m = defaults::loop_exclusion_m;
    double exclusion_rad = defaults::loop_exclusion_rad;
    // At most this share of the query keyframe's points may contradict the
    // free space the submap saw (slam/free_space_check.h).
    // Only points and rays within free_space_range_m count. A match that
    // would move the graph (more than small_correction, below) must stay
    // under max_conflict_moving. Both are loose: a place seen again after
    // an hour has changed (doors, people, beds), and true loops on the large
    // hospital log contradict a third to a half of the points; the lead, the
    // standing place and the second match carry the rest.
    double max_conflict = defaults::loop_max_conflict;
    double max_conflict_moving = defaults::loop_max_conflict_moving;
    double free_space_range_m = defaults::loop_free_space_range_m;
    // A match that would correct the graph by more than small_correction
    // is accepted only when a second one within so many keyframes moves the
    // map's frame the same way: takes the robot to the same place and
    // heading, to these tolerances.
    int32_t confirm_within_keyframes = defaults::loop_confirm_within_keyframes;
    double agreement_m = defaults::loop_agreement_m;
    double agreement_rad = defaults::loop_agreement_rad;

    // A loop that would not move the graph is not added when a loop edge
    // already ties a keyframe within this many of the query to one within
    // this many of the target (0: always added).
    int32_t redundant_within_keyframes = defaults::loop_redundant_within_keyframes;
    // Loop edges: about as sure as the front end's motion over one keyframe
    // (a verified match on a submap of 25 keyframes is no worse), so that
    // the loops hold the heading against the long chains between them.
    double loop_sigma_xy_m = defaults::loop_sigma_xy_m;
    double loop_sigma_theta_rad = defaults::loop_sigma_theta_rad;
    // After an optimisation, a loop edge off by more than this is dropped.
    double max_loop_error_m = defaults::loop_max_loop_error_m;
    double max_loop_error_rad = defaults::loop_max_loop_error_rad;
    // The optimisation: at once for a loop that corrects the graph by more
    // than this, else at most once every so many keyframes while loops come
    // in, and once at the end.
    double small_correction_m = defaults::loop_small_correction_m;
    double small_correction_rad = defaults::loop_small_correction_rad;
    int32_t optimise_every_keyframes = defaults::loop_optimise_every_keyframes;
    double optimise_every_share = defaults::loop_optimise_every_share;
    int32_t max_iterations = defaults::loop_max_iterations;
    // Find nearby keyframes by the grid of cells and the bounded graph
    // search (the default); false scans every keyframe and searches the
    // whole graph, the reference the tests compare with.
    bool bounded_lookup = defaults::loop_bounded_lookup != 0;
};

// One verified candidate, accepted or not, for loops.csv.
struct LoopCandidate {
    int32_t query_keyframe = 0;
    int32_t target_keyframe = 0;
    double query_time_s = 0.0;
    double target_time_s = 0.0;
    double window_m = 0.0;
    double score = 0.0;      // 0 when no pose of the window reached min_score
    double runner_up = 0.0;  // the best score away from the match (0 when none is within ambiguity_margin of it)
    double conflict = 0.0;   // the share of points contradicting the submap's free space
    Pose2D measured;         // the query keyframe in the target's frame, by the match
    Pose2D correction;       // the match against the graph's prediction
    // "accepted", "low score", "ambiguous", "conflicting" (free space),
    // "unconfirmed" (no second match agreed), "redundant" (a good match
    // where the graph is tied already: no edge added) or "inconsistent"
    // (dropped after an optimisation)
    std::string status;
};

struct LoopClosureStats {
    int32_t keyframes = 0;
    int32_t candidates = 0;
    int32_t accepted = 0;
    int32_t odometry_edges = 0;  // heading edges from the odometry's turns
    int32_t weak_edges = 0;      // odometry's translation along a weak direction
    int32_t optimisations = 0;
    double matching_s = 0.0;
    double optimisation_s = 0.0;
    // The back end's time for each block of 1000 sweeps, in order: how the
    // cost per sweep develops over a run; after finish() the last entry is
    // the sweeps left over, with the last optimisation.
    std::vector<double> seconds_per_1000_sweeps;
};

// A sweep's weak direction as the front end's match left it, with the
// sweep's raw odometry pose (mm and degrees, any fixed frame): for the edges
// along weak directions.
struct WeakMatch {
    WeakDirection direction;
    Position odometry;
};

class LoopCloser {
public:
    explicit LoopCloser(const LoopClosureSettings& settings = {});

    // The next sweep: its time, the front end's pose (the map's frame, mm and
    // degrees) and the scan's obstacle points in the sweep's own frame (mm).
    // With `odometry` (the sweep's raw odometry pose, mm and degrees, in any
    // fixed frame), the keyframes are also tied by the odometry's turn.
    // With `weak` (and weak_probe_mm above 0), the odometry's translation
    // along the direction the match could not pin ties the keyframes too.
    void add_sweep(double timestamp_s, const Position& sequential, const std::vector<Point2D>& obstacle_points_mm,
                   const std::optional<Position>& odometry = std::nullopt,
                   const std::optional<WeakMatch>& weak = std::nullopt);
    // The obstacle points of a scan made by the core, for add_sweep.
    static std::vector<Point2D> obstacle_points(const Scan& scan);

    // Optimises whatever loops are waiting; call after the last sweep.
    void finish();

    // The optimised pose of every sweep so far, in the front end's frame
    // (headings kept within a turn of the front end's own).
    std::vector<Position> trajectory() const;
    const std::vector<LoopCandidate>& candidates() const { return candidates_; }
    const LoopClosureStats& stats() const { return stats_; }
    const PoseGraph& graph() const { return graph_; }

private:
    struct Keyframe {
        double timestamp_s;
        Pose2D sequential;             // the front end's pose, metres
        std::vector<Point2D> points;   // its own frame, metres
        std::vector<double> facing;    // the way each point's surface faces, radians (with facing_match)
        std::optional<Pose2D> odometry;  // metres
        std::optional<Pose2D> weak_odometry;  // metres: the sweep's odometry, given with its weak direction
    };
    struct SweepLink {
        int32_t keyframe;
        Pose2D offset;  // the sweep in its keyframe's frame, by the front end
        double sequential_theta_degrees;
    };

    void add_keyframe(double timestamp_s, const Pose2D& sequential, const std::vector<Point2D>& points_mm,
                      const std::optional<Pose2D>& odometry, const std::optional<Pose2D>& weak_odometry);
    // The motion from the last keyframe to the new one, by the front end and
    // (when both have odometry) by the odometry too: adds the edges and
    // returns the motion that fits them best, where the new node is laid.
    Pose2D add_motion_edges(int32_t index, const Pose2D& motion, const std::optional<Pose2D>& odometry_motion,
                            const std::optional<Pose2D>& weak_motion);
    void look_for_loop(int32_t query);
    // The keyframes numbered at most `newest` within radius of the pose's
    // position, ascending.
    std::vector<int32_t> keyframes_near(const Pose2D& pose, double radius, int32_t newest) const;
    // The length of the graph's shortest path from `from` to each target,
    // with the front end's turns along it (infinity where it is longer than
    // the windows' growth reaches).
    struct PathSpan {
        double length = 0.0;  // metres
        double turn = 0.0;    // the front end's turns along it, radians
    };
    std::vector<PathSpan> path_lengths(int32_t from, const std::vector<int32_t>& targets);
    double window_for(double path) const;
    double window_rad_for(double path, double turn) const;
    void reindex();
    // The keyframes' points in one's frame, thinned; with `facing`, their
    // facing too, thinned per cell and facing sector.
    std::vector<Point2D> points_in_frame(int32_t frame, int32_t first, int32_t last,
                                         std::vector<double>* facing = nullptr) const;
    void optimise();
    void add_loop_edge(const GraphEdge& edge, size_t candidate);
    bool tied_nearby(int32_t query, int32_t target) const;

    LoopClosureSettings settings_;
    PoseGraph graph_;
    std::vector<Keyframe> keyframes_;
    // The graph's edges with the path they stand for (0 for a loop edge).
    struct Link {
        int32_t to;
        double length;  // metres
        double turn;    // the front end's turn, radians
    };
    std::vector<std::vector<Link>> adjacency_;
    KeyframeIndex index_;
    // The graph search's distances, infinity but where it last went.
    std::vector<double> distance_;
    std::vector<double> turned_;
    std::vector<int32_t> reached_;
    std::vector<char> wanted_;
    double block_seconds_ = 0.0;
    bool last_block_listed_ = false;
    std::vector<SweepLink> sweeps_;
    // The odometry's recent disagreements with the front end in heading
    // (signed), in units of the front end's deviation, oldest first, at
    // most odometry_window_keyframes.
    std::vector<double> disagreements_;
    // The sweeps since the last keyframe: their count, and the sum of each
    // one's flatness times its weak direction's outer product (the front
    // end's frame: xx, xy, yy).
    int32_t weak_sweeps_ = 0;
    double weak_xx_ = 0.0;
    double weak_xy_ = 0.0;
    double weak_yy_ = 0.0;
    std::vector<LoopCandidate> candidates_;
    std::vector<std::pair<int32_t, size_t>> loop_edges_;  // edge index, candidate index
    // The last match that would have moved the graph, waiting for a second.
    struct Unconfirmed {
        int32_t query;
        Pose2D shift;
        GraphEdge edge;
        size_t candidate;
    };
    std::optional<Unconfirmed> unconfirmed_;
    int32_t pending_loops_ = 0;
    int32_t last_optimised_keyframe_ = 0;
    LoopClosureStats stats_;
};

}  // namespace tarnwick

#endif  // TARNWICK_SLAM_LOOP_CLOSURE_H
