// Localisation on a fixed map: the robot's pose, sweep by sweep, on a map
// made earlier, which it never changes. Per sweep:
//   1. scan_update with the sweep's distances and velocities;
//   2. predict from the odometry increment, as the SLAM loop does;
//   3. rmhc_position_search from the prediction on the fixed map;
//   4. the fit: the core's distance at the pose found, and the share of
//      obstacle points that meet the map's obstacles (the hits); a poor
//      fit is searched again, as widely as the SLAM loop searches (the
//      search with more hits kept).
// The start is either given or unknown. Unknown, and whenever the hits stay
// few for some sweeps in a row (the robot is lost, or was carried
// elsewhere), a global search proposes poses over the map's free space;
// each is followed over the next sweeps and the one that misses the fewest
// points over all of them wins. The pose tracked when the robot got lost
// competes as well and keeps a head start, so a stretch of poorly fitting
// map does not move it.
//
// Everything is deterministic for a seed. Poses are in the map's frame
// (the core's: the centre of pixel (0, 0) is the origin).
#ifndef TARNWICK_SLAM_LOCALIZER_H
#define TARNWICK_SLAM_LOCALIZER_H

#include <cstdint>
#include <vector>

#include "core/brennic.h"
#include "io/sweep_log.h"
#include "slam/global_localization.h"
#include "slam/slam_defaults.h"
#include "slam/slam_loop.h"
#include "slam/wall_pixels.h"

namespace tarnwick {

struct LocalizerSettings {
    double hole_width_mm = defaults::hole_width_mm;  // beams shorter than half of it are ignored
    int32_t span = defaults::span;
    int32_t seed = defaults::seed;
    // The tracking search: the prediction is good, so the search is narrow
    // and short.
    double deviation_xy_mm = 50.0;
    double deviation_theta_degrees = 5.0;
    int32_t iteration_limit = 250;
    // A motion prior on the tracking: the search's pose is weighed against
    // the odometry's prediction. Its correction, split into forward, sideways
    // and turn (in the robot's frame at the prediction), is tried whole,
    // halved or left out, per part; the pose kept costs least as the core's
    // distance plus prior_weight times the squared parts in units of
    // prior_forward_mm, prior_sideways_mm and prior_degrees. Along a
    // corridor, where the walls cannot tell one place from the next, the
    // odometry decides (0: no prior).
    double prior_weight = 300000.0;
    double prior_forward_mm = 25.0;
    double prior_sideways_mm = 50.0;
    double prior_degrees = 2.0;
    // Each tracked sweep moves from the odometry's prediction this share of
    // the way to the pose the search and the prior settled on (1: all the
    // way). The search's pose scatters by a pixel or so from one sweep to
    // the next where the wheels' short steps do not; taking part of each
    // correction keeps the pose on the map and its sweep-to-sweep motion
    // nearly as smooth as the wheels'.
    double match_share = 0.3;
    // A sweep with fewer than lost_hits after the tracking search is searched
    // again from the prediction, as widely as the SLAM loop searches
    // (0 iterations: never).
    double wide_deviation_xy_mm = defaults::deviation_xy_mm;
    double wide_deviation_theta_degrees = defaults::deviation_theta_degrees;
    int32_t wide_iteration_limit = defaults::iteration_limit;
    // Lost: fewer than lost_hits (0 to 1) of the obstacle points on the
    // map's obstacles for lost_sweeps sweeps in a row.
    double lost_hits = 0.3;
    int32_t lost_sweeps = 8;
    // Maps are not equally dark: a wall seen once or twice is lighter than
    // one seen a hundred times. So the bar is also relative: below
    // lost_share of the median hits of the last typical_sweeps tracked
    // sweeps, poor ones included (whichever bar is lower; 1 and 0 sweeps: the
    // fixed bar alone). After a global start the ring's sweeps so far count
    // at once; after a given start, once the ring is full.
    double lost_share = 0.3;
    int32_t typical_sweeps = 200;
    // Before a global search, a last search around the tracked pose, wider
    // still: when it finds the walls again (hits above the bar), tracking
    // goes on from there and no twin corridor elsewhere can win
    // (0 iterations: straight to the global search).
    double local_deviation_xy_mm = 500.0;
    double local_deviation_theta_degrees = 30.0;
    int32_t local_iteration_limit = 2000;
    // The local search's pose is taken only when its hits also reach this
    // share of the drive's typical (median) hits: a room next door fits a
    // little, the right place as well as the drive usually fits.
    double found_share = 0.6;
    // Before a global search, last of all, every pose of a grid within
    // rescue_reach_mm and rescue_reach_degrees of the tracked one, judged by
    // its hits: the best is taken when they reach the bar and rescue_share
    // of the drive's typical hits. Where the map is vague the right pose
    // fits less than usual, the searches by distance slide off it, and a
    // twin place elsewhere would win the global search (0 mm: none).
    double rescue_reach_mm = 1000.0;
    double rescue_reach_degrees = 6.0;
    double rescue_share = 0.4;
    // Each metre from the tracked pose costs a grid pose this share of the
    // points: on a map drawn a little doubled, a pose a metre off may fit a
    // few points more than the right one, and the odometry put the robot
    // near the tracked pose (measured on ACES: a 0.9 m jump for 0.02 more
    // of the points, kept for a hundred sweeps).
    double rescue_cost_per_m = 0.1;
    // Doubt: a sweep that fits below doubt_share of the drive's typical
    // hits, though not poorly enough to count towards a loss. After
    // doubt_sweeps such sweeps in a row, the local search (local_*) looks
    // around the tracked pose; its pose is taken when it fits by doubt_gain
    // more of the points, at a smaller distance, within doubt_reach_mm plus
    // doubt_reach_share of the travel since the doubt began. Along a bare
    // corridor the pose follows the odometry and its error, and where the
    // walls speak again it may settle in a fit that is only middling (0
    // sweeps: no doubt). Each look may also jump onto a wall the map draws
    // twice: every 5 sweeps, a robot standing in ACES's west hall
    // was re-anchored half a metre at a time onto a roundabout's second
    // copy (on the maps of twenty seeds, 4 of 200 runs lost against 5).
    double doubt_share = 0.8;
    int32_t doubt_sweeps = 10;
    double doubt_gain = 0.15;
    double doubt_reach_mm = 550.0;
    double doubt_reach_share = 0.05;
    // Recover by a global search when lost; without, the robot stays lost.
    bool recover = true;
    // A global search's hypotheses are followed over so many sweeps, and
    // until the robot has travelled so far.
    int32_t settle_sweeps = 20;
    double settle_travel_mm = 1500.0;
    // ... and until the best leads every rival elsewhere (over 1 m or 20
    // degrees away) by this many missed points, as shares summed over the
    // sweeps followed: twin places stay in the race until the drive tells
    // them apart (at most ten times settle_sweeps; 0: no lead needed).
    double settle_lead = 8.0;
    // From the fifth sweep followed, hypotheses that miss prune_share more
    // of the points per sweep than the best are dropped, and all but the
    // most_hypotheses best (the tracked pose always stays).
    double prune_share = 0.15;
    int32_t most_hypotheses = 1000;
    // After a loss, another pose replaces the tracked one only when its
    // share of missed points is lower by this much per sweep followed.
    double keep_margin = 0.65;
    // Every hypothesis of a race also pays, per sweep, conflict_weight times
    // the share of its points that the map contradicts: beams through the
    // map's walls into free space, points in the middle of free space
    // (slam/free_space_check.h), with free space a hole width beyond them:
    // a wall the map drew faintly has unexplored space behind it. A
    // look-alike place elsewhere meets walls as well as the right one, but
    // its beams run through walls the right one does not have.
    double conflict_weight = 1.0;
    // ... and the tracked pose is replaced only when, besides fitting worse
    // by keep_margin, the map contradicts it more than the best by this
    // share of its points per sweep followed: where the map is merely vague
    // (points on unexplored or blurred walls) a twin place that fits better
    // does not take over (0: keep_margin alone decides).
    double contradiction_margin = 0.1;
    // While the race of a global start goes undecided past settle_sweeps,
    // the global search looks again with the newest scan once reseed_sweeps
    // sweeps and settle_travel_mm of travel have passed since it last
    // looked, and its new poses join level with the best: the right place
    // may have been missing from the first search's candidates, and the
    // drive may since have shown a part of the map that names it. A race
    // after a loss has the tracked pose to fall back on and does without
    // (0: never).
    int32_t reseed_sweeps = 20;
    // While lost, the pose of the last sweep that fitted is carried on by
    // the odometry alone. After a loss, the race keeps to the poses within
    // drift_reach_mm plus drift_share of the travel since that sweep, and
    // drift_reach_degrees, of the carried pose: as far as the odometry can
    // plausibly have drifted. A pose farther away (the robot was carried
    // elsewhere) takes over only once the race could decide (settle_sweeps
    // and settle_travel_mm) with no near pose meeting the lost bar, or
    // after kidnap_sweeps sweeps and
    // kidnap_travel_mm of travel in which it missed kidnap_margin fewer of
    // the points per sweep than the best near pose: a look-alike place
    // elsewhere does not win over a stretch of vague map (0 mm: no reach,
    // every pose competes alike). The local search and the rescue keep to
    // the same reach: a pose they find farther off is left to the race.
    double drift_reach_mm = 1000.0;
    double drift_share = 0.05;
    double drift_reach_degrees = 30.0;
    int32_t kidnap_sweeps = 60;
    double kidnap_travel_mm = 4000.0;
    double kidnap_margin = 0.2;
    // Where the map fits poorly (a corridor drawn twice, or drawn from
    // afar), the searches find poses that fit a little better than the
    // right one anywhere near it, and the tracking wanders off by metres,
    // while the odometry over a few metres errs by centimetres. So a tracked
    // sweep's pose is vouched for by the map only when its hits reach
    // trust_share of the drive's typical hits and trust_hits; else it
    // may stray from the last vouched-for pose, carried on by the odometry,
    // by at most trust_reach_mm and trust_reach_degrees plus the odometry's
    // drift over the motion since (travel, a degree of turn counted as 10
    // mm: wheels err in turns on the spot too), and is put back on the
    // odometry's pose when it strays farther. A rescue beyond that reach
    // must be vouched for too. The drift is the drive's own: over every
    // trust_window_mm of motion the map vouched for throughout, the
    // odometry's error against the map per metre of motion, in position and
    // heading; the reach grows by trust_drift_factor times their medians
    // (at least trust_drift_share and trust_drift_degrees_per_m), once
    // trust_windows such stretches have been measured. Off by default (0
    // share): on maps with corridors drawn twice it halves the spread of
    // the error, on maps drawn whole it costs an occasional lost track; 0.4
    // turns it on.
    double trust_share = 0.0;
    double trust_hits = 0.33;
    double trust_reach_mm = 100.0;
    double trust_reach_degrees = 2.0;
    double trust_drift_share = 0.03;
    double trust_drift_degrees_per_m = 0.5;
    double trust_drift_factor = 2.0;
    double trust_window_mm = 2000.0;
    int32_t trust_windows = 5;
    // The tracking's hits count a faint ridge as wall too: a pixel darker
    // by ridge_depth_grey (grey levels of the map's 8-bit image) than both
    // its neighbours 1 to ridge_reach_pixels away along a row, column or
    // diagonal (slam/wall_pixels.h). Corridors driven many times are drawn
    // so; counted by darkness alone, a scan laid right there meets almost
    // no wall, and the robot is taken for lost where it is not (0: darkness
    // alone). The races of a global search judge their poses by darkness
    // alone: there a look-alike corridor elsewhere, driven as often, would
    // earn as much from its ridges as the right one.
    int32_t ridge_depth_grey = 30;
    int32_t ridge_reach_pixels = 2;
    GlobalSearchSettings global;
};

enum class LocalizationState {
    tracking,      // following a pose
    initializing,  // a global search's hypotheses are being followed
    lost,          // the fit has been poor for lost_sweeps sweeps
    recovered,     // the sweep at which a global search after a loss decided
};
const char* state_name(LocalizationState state);

struct LocalizedSweep {
    Position pose;       // the best estimate, map frame
    int32_t distance;    // the core's distance at pose (-1: no obstacle point on the map)
    double match;        // 1 - distance / the largest distance: 1 every point on an obstacle, 0 none
    double hits;         // the share of obstacle points on wall pixels (see slam/wall_pixels.h)
    LocalizationState state;
    int32_t hypotheses;  // poses followed at this sweep
};

// The match of a core distance.
double match_of(int32_t distance);


struct LocalizerTimes {
    double scan_update_s = 0.0;
    double tracking_s = 0.0;  // tracking searches
    double global_s = 0.0;    // global searches and following their hypotheses
};

class Localizer {
public:
    // map must outlive the localizer and stay unchanged. Throws
    // std::invalid_argument for settings the core cannot work with.
    Localizer(const Map& map, const Laser& laser, const LocalizerSettings& settings);
    ~Localizer();
    Localizer(const Localizer&) = delete;
    Localizer& operator=(const Localizer&) = delete;

    // The start: a pose on the map, or a global search at the next sweep.
    void start_at(const Position& map_pose);
    void start_global();

    LocalizedSweep step(const Sweep& sweep);

    // Global searches begun after a loss (not the initial one).
    int32_t recoveries() const { return recoveries_; }
    // Doubtful fits that the local search moved to a better one.
    int32_t reanchorings() const { return reanchorings_; }
    // The odometry's error against the map, as the trust check measures it:
    // the medians over the stretches measured so far (0 before any).
    struct OdometryDrift {
        double position_share = 0.0;      // of the motion
        double degrees_per_m = 0.0;       // of the motion
        int32_t stretches = 0;
    };
    OdometryDrift odometry_drift() const;
    // Free cells the global search looks at.
    size_t free_cells() const { return global_.free_cells(); }
    const LocalizerTimes& times() const { return times_; }
    const Laser& laser() const { return laser_; }

private:
    struct Hypothesis {
        Position pose;
        double misses;     // obstacle points off the obstacles (and conflicts, weighed), as shares summed over the sweeps followed
        double conflicts;  // points the map contradicts, as shares summed over the sweeps followed
        bool tracked;   // the pose tracked until the robot was lost
    };
    // The carried pose: set where a sweep fitted, moved on by the odometry.
    void fitted_at(const Position& pose);
    void carry(const OdometryStep& increment);
    bool within_drift(const Position& pose) const;
    bool odometry_allows(const Position& pose) const;
    void vouched_at(const Position& pose);
    bool vouched(double hits) const;
    bool within_trust(const Position& pose) const;
    bool may_move_to(const Position& pose, double hits);
    void measure_odometry(const OdometryStep& increment, bool vouched_sweep);
    double drift_rate(const std::vector<double>& errors, double floor) const;

    void begin_global(bool recovering, const Position* keep);
    void reseed();
    double conflicts_at(const Position& pose) const;
    LocalizedSweep track(const OdometryStep& increment);
    double poor_bar() const;
    Position most_hits_near(const Position& start, double reach_mm, double reach_degrees, double* best_hits) const;
    double typical_hits() const;
    void remember_hits(double hits);
    LocalizedSweep follow_hypotheses(const OdometryStep& increment);
    bool leads(const Hypothesis& best) const;
    Position search_from(const Position& start);
    Position weigh_prior(const Position& found, const Position& predicted) const;
    Position toward_match(const Position& matched, const Position& predicted) const;
    bool resolve_doubt(const OdometryStep& increment, int32_t* distance, double* hits);
    Position search(const Position& start, double deviation_xy_mm, double deviation_theta_degrees,
                    int32_t iteration_limit);

    const Map& map_;
    WallPixels walls_;  // the pixels the hits count
    Laser laser_;
    LocalizerSettings settings_;
    Scan scan_{};
    Randomizer* randomizer_ = nullptr;
    GlobalLocalizer global_;
    bool started_ = false;
    bool global_pending_ = false;
    bool recovering_ = false;
    double travelled_mm_ = 0.0;
    int32_t seeded_at_ = 0;           // followed_ at the race's last search
    double seeded_travel_mm_ = 0.0;   // travelled_mm_ then
    int32_t followed_ = 0;
    int32_t poor_ = 0;
    int32_t doubtful_ = 0;            // sweeps in a row that fit below doubt_share of the typical hits
    double doubt_travel_mm_ = 0.0;    // the odometry's motion since the doubt began
    int32_t recoveries_ = 0;
    int32_t reanchorings_ = 0;
    bool relative_at_once_ = false;  // the relative bar before the ring is full (after a global start)
    Position estimate_{};
    Position carried_{};             // the last pose that fitted, carried on by the odometry
    double carried_travel_mm_ = 0.0;  // travel since that pose fitted
    Position trusted_{};             // the last pose the map vouched for, carried on by the odometry
    double trusted_motion_mm_ = 0.0;  // the odometry's motion since (travel, and turns counted as travel)
    // The odometry checked against the map: a stretch the map vouched for
    // throughout, from its first pose carried on by the odometry.
    bool window_open_ = false;
    Position window_odometry_{};
    double window_motion_mm_ = 0.0;
    std::vector<double> position_errors_;  // per mm of motion, a ring of the latest stretches
    std::vector<double> heading_errors_;   // degrees per metre
    size_t errors_next_ = 0;
    std::vector<Hypothesis> hypotheses_;
    std::vector<double> recent_hits_;  // the tracked sweeps' hits, a ring of typical_sweeps
    size_t recent_next_ = 0;
    bool first_ = true;
    Position previous_odometry_{};
    double previous_timestamp_s_ = 0.0;
    LocalizerTimes times_;
};

}  // namespace tarnwick

#endif  // TARNWICK_SLAM_LOCALIZER_H
