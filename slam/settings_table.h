// Every setting of `tarnwick slam` by the names the front ends give it: the
// sequential front end's (SlamSettings) and the loop-closure back end's
// (LoopClosureSettings). The tool makes its options from these tables, and
// the Python and Octave bindings read and write the settings by them, so a
// new field is one more line here and reaches every front end. A key is
// also the field's key in slam/slam_defaults.conf, which holds every
// default but those of a run's own choices (the start pose, threads,
// classic); the back end's keys are its fields' names after "loop_" (the
// two that begin with it already keep theirs).
//
// visit(name, field) is called with a SettingName and a double&, int32_t&,
// bool& or std::optional<double>& (const for a const settings).
#ifndef TARNWICK_SLAM_SETTINGS_TABLE_H
#define TARNWICK_SLAM_SETTINGS_TABLE_H

#include <cstddef>
#include <string>
#include <vector>

#include "slam/loop_closure.h"
#include "slam/slam_loop.h"

namespace tarnwick {

// Holds bare pointers, not copies: the tables fill them with string literals, which live as long
// as the program, and this keeps the struct usable in the constant expressions of the completeness
// check. Entries fill it by position, so the order of the members must stay.
struct SettingName {
    const char* key;
    const char* help;  // one line, for the tool's --help and the bindings' documentation
    // The tool's option without its "--", where it is not the key with
    // dashes for underscores (the spellings that predate the tables).
    const char* option = nullptr;
    // Comes last, so an entry that is a flag but keeps the usual spelling passes nullptr for the
    // option first, as classic does.
    bool flag = false;  // a bool the tool takes as a flag, not as 0 or 1
};

// The key of a table's name, for code that walks this file's tables and the
// localiser's (whose names are plain keys).
inline const char* setting_key(const SettingName& name) { return name.key; }
// The overload for tables whose visitor gets the key itself: generic code calls setting_key(name)
// without knowing which kind of table it walks.
inline const char* setting_key(const char* name) { return name; }

// The option of `tarnwick slam`, "--" included.
std::string setting_option(const SettingName& name);

// Settings is deduced with its const, so one list serves both reading and writing: a const object
// hands the visitor read-only fields. The visitor must accept every field type in the list, which
// a generic lambda does. It is called once per entry and so is not forwarded. The order of the
// entries is the order of slam_setting_keys(), and the function must stay constexpr because a
// static_assert runs it.
template <class Settings, class Visit>
constexpr void for_each_slam_setting(Settings& s, Visit&& visit) {
    // The third string changes the tool's option only, here to --map-pixels; the key stays
    // map_size_pixels for the defaults file and the bindings.
    visit(SettingName{"map_size_pixels", "Side of the square map in pixels", "map-pixels"}, s.map_size_pixels);
    visit(SettingName{"map_size_meters", "Side of the square map in metres", "map-meters"}, s.map_size_meters);
    // 64 is a quarter, 256 the whole.
    visit(SettingName{"quality", "Blend weight of a scan in 256ths"}, s.quality);
    visit(SettingName{"hole_width_mm", "Width drawn for each obstacle"}, s.hole_width_mm);
    visit(SettingName{"deviation_xy_mm", "Search: deviation of x and y"}, s.deviation_xy_mm);
    visit(SettingName{"deviation_theta_degrees", "Search: deviation of the heading"}, s.deviation_theta_degrees);
    // The help of searches below names this option as --iterations, so a new spelling here must be
    // carried over there.
    visit(SettingName{"iteration_limit", "Search: allowance of failed candidates", "iterations"}, s.iteration_limit);
    visit(SettingName{"seed", "Seed of the search's random generator"}, s.seed);
    visit(SettingName{"span", "Points per laser beam"}, s.span);
    // The default follows from the map's size, so no fixed number can stand for it.
    visit(SettingName{"start_x_mm", "Start x (default: the map's centre)"}, s.start_x_mm);
    visit(SettingName{"start_y_mm", "Start y (default: the map's centre)"}, s.start_y_mm);
    visit(SettingName{"start_theta_degrees", "Start heading"}, s.start_theta_degrees);
    visit(SettingName{"threads",
                      "Threads for the search (0: TARNWICK_THREADS, else every hardware thread); "
                      "the results do not depend on it"},
          s.threads);
    // With the flag set, the tool takes a bare --classic. retry_with_prior below leaves the flag
    // unset and is given as 0 or 1.
    visit(SettingName{"classic",
                      "The plain loop: no match guards, a fixed-size map unless --auto-size, uncropped map files",
                      nullptr, true},
          s.classic);
    // More searches divide the same allowance of failed candidates; they do not add to it.
    visit(SettingName{"searches", "Searches per sweep from the prediction, sharing --iterations, the best kept"},
          s.searches);
    visit(SettingName{"poor_match_ratio", "Guard: a score this much worse than recent is poor"}, s.poor_match_ratio);
    visit(SettingName{"max_jump_mm", "Guard: a pose further from the prediction is implausible"}, s.max_jump_mm);
    visit(SettingName{"max_jump_degrees", "Guard: the same for the heading"}, s.max_jump_degrees);
    // Relative to deviation_xy_mm and deviation_theta_degrees, so changing those changes the
    // retries too: 100 mm with a factor of 3 gives 300 mm. The allowance below scales
    // iteration_limit in the same way.
    visit(SettingName{"retry_deviation_factor", "Guard: a retry's deviations are this many times the search's"},
          s.retry_deviation_factor);
    visit(SettingName{"retry_iteration_factor", "Guard: a retry's allowance is this many times the search's"},
          s.retry_iteration_factor);
    visit(
        SettingName{"max_skipped_sweeps", "Guard: after so many sweeps in a row kept at the prediction, one is drawn"},
        s.max_skipped_sweeps);
    visit(SettingName{"odometry_burst_degrees",
                      "Guard: a sweep whose loose odometry turns this much beyond the sweep before's match is "
                      "searched again (0: never)"},
          s.odometry_burst_degrees);
    visit(SettingName{"grid_levels", "Grid search before the hill climbs: levels (0: none)"}, s.grid_levels);
    // Counts one side only: with the centre, 2 on each side make 5 points on an axis and 125 over
    // x, y and heading, so the work grows with the cube.
    visit(SettingName{"grid_steps", "Grid search: points on each side per axis"}, s.grid_steps);
    visit(SettingName{"grid_half_width_mm", "Grid search: reach in x and y", "grid-mm"}, s.grid_half_width_mm);
    visit(SettingName{"grid_half_turn_degrees", "Grid search: reach in heading", "grid-degrees"},
          s.grid_half_turn_degrees);
    // Scales the same deviations as the retry factor but as a fraction, to narrow the climbs: 100
    // mm at 0.2 gives 20 mm.
    visit(SettingName{"refine_deviation_factor",
                      "Hill climbs after the grid search: deviations this fraction of the search's", "refine-factor"},
          s.refine_deviation_factor);
    visit(SettingName{"subpixel_levels", "Search below the pixel after the hill climbs: levels (0: none)"},
          s.subpixel_levels);
    // Given in pixels, so the reach in millimetres follows the map's resolution: 20 m over 1000
    // pixels is 20 mm a pixel, and a reach of 0.5 is then 10 mm.
    visit(SettingName{"subpixel_reach_pixels", "Search below the pixel: reach in map pixels", "subpixel-pixels"},
          s.subpixel_reach_pixels);
    visit(SettingName{"subpixel_reach_degrees", "Search below the pixel: reach in heading", "subpixel-degrees"},
          s.subpixel_reach_degrees);
    // The deviation is measured in the units of the next two settings before it is squared: 100 mm
    // off with a unit of 50 mm counts as 4, times this weight. Halving a unit therefore acts on
    // its axis like four times the weight.
    visit(SettingName{"prior_weight", "Motion prior: weight of the squared deviation from the prediction"},
          s.prior_weight);
    visit(SettingName{"prior_xy_mm", "Motion prior: unit of the deviation in x and y"}, s.prior_xy_mm);
    visit(SettingName{"prior_degrees", "Motion prior: unit of the deviation in heading"}, s.prior_degrees);
    visit(SettingName{"retry_with_prior",
                      "Guard: retries first held by the motion prior, free of it only when that fails (0 or 1)"},
          s.retry_with_prior);
    // The span judged is the product of this and the sweeps in a block: 5 blocks of 20 sweeps
    // reach back over 100 sweeps.
    visit(SettingName{"odometry_trust_blocks",
                      "Odometry's heading judged over this many blocks of sweeps (0: not trusted)"},
          s.odometry_trust_blocks);
    visit(SettingName{"odometry_trust_sweeps", "Odometry's trust: sweeps in a block"}, s.odometry_trust_sweeps);
    visit(SettingName{"odometry_trust_turn_factor",
                      "Odometry's trust: a retry turns from the prediction at most this times odometry's drift"},
          s.odometry_trust_turn_factor);
    // The larger of the two limits holds: a factor of 3 on a drift of 0.5 degrees allows 1.5, but
    // a floor of 2 raises that to 2.
    visit(SettingName{"odometry_trust_turn_floor_degrees", "Odometry's trust: but this much always"},
          s.odometry_trust_turn_floor_degrees);
    visit(SettingName{"odometry_trust_prior_factor",
                      "Odometry's trust: the prior's heading unit is this times the drift per sweep (0: as set)"},
          s.odometry_trust_prior_factor);
    visit(SettingName{"odometry_trust_prior_floor_degrees",
                      "Odometry's trust: the prior's heading unit is at least this"},
          s.odometry_trust_prior_floor_degrees);
    // Widens the unit while turning: at 0.1 per degree, a turn of 10 degrees adds 1 degree, so the
    // prior holds the heading less tightly there.
    visit(SettingName{"odometry_trust_prior_per_turn",
                      "Odometry's trust: the unit grows this much per degree odometry turns"},
          s.odometry_trust_prior_per_turn);
    visit(SettingName{"odometry_trust_loose_degrees",
                      "Odometry's trust: loose where the drift calls for a unit of this or more, which it then "
                      "gets (0: never)"},
          s.odometry_trust_loose_degrees);
    // Zero does not switch the prior off along the heading but falls back to the fixed unit,
    // prior_xy_mm.
    visit(SettingName{"odometry_trust_along_factor",
                      "Odometry's trust: the prior's unit along the heading is this times the along drift per "
                      "sweep (0: prior_xy_mm)"},
          s.odometry_trust_along_factor);
    visit(SettingName{"odometry_trust_along_floor_pixels",
                      "Odometry's trust: but at least this many map pixels"},
          s.odometry_trust_along_floor_pixels);
    visit(SettingName{"local_icp_sweeps",
                      "Point-to-line ICP after the search, against this many recent sweeps' points (0: none)"},
          s.local_icp_sweeps);
    visit(SettingName{"local_icp_spacing_mm", "Local ICP: a sweep is kept when this far from the last one kept"},
          s.local_icp_spacing_mm);
    // Either spacing is enough: a robot turning on the spot moves 0 mm, yet its sweeps are still
    // kept by the turn.
    visit(SettingName{"local_icp_spacing_degrees", "Local ICP: or when turned this much from it"},
          s.local_icp_spacing_degrees);
    // Counted in points, so its pull depends on how many are matched: a hold of 50 against 150
    // points of equal weight has a quarter of the say.
    visit(SettingName{"local_icp_hold", "Local ICP: the search's pose pulls with the weight of this many points"},
          s.local_icp_hold);
    // At 0.02, the ICP pose is dropped when the map scores it more than 2 percent worse; the
    // search's pose then stands.
    visit(SettingName{"local_icp_score_tolerance",
                      "Local ICP: taken only when the map scores it at most this fraction worse than the search's "
                      "pose"},
          s.local_icp_score_tolerance);
    visit(SettingName{"weak_probe_mm",
                      "Where the match cannot pin the pose, odometry decides along that direction: the probe "
                      "that reads the score's curvature (0: never)"},
          s.weak_probe_mm);
    // The ratio is near 0 where the score is flat along one direction, as in a bare corridor, and
    // 1 where it is equally sharp in all. A larger limit lets odometry in at better-held matches.
    visit(SettingName{"weak_max_ratio",
                      "Odometry decides fully where the least over the greatest curvature is 0, not at all from "
                      "this up"},
          s.weak_max_ratio);
    // Caps odometry's share even at a ratio of 0: with 0.8, the match keeps a fifth.
    visit(SettingName{"weak_weight", "The share odometry takes along the weak direction where the score is flat"},
          s.weak_weight);
    // The cap trades detail for size: a site 100 m across on 2000 pixels cannot be finer than 50
    // mm a pixel.
    visit(SettingName{"max_map_pixels",
                      "Largest side of the map sized from the log; a larger site gets a coarser resolution"},
          s.max_map_pixels);
}

// The keys carry "loop_" because the two structs share field names, such as weak_probe_mm and
// weak_max_ratio, and without it the two tables would give the tool the same option twice. No
// entry here sets its own option, so loop_window_m is --loop-window-m. A help text that begins
// with "..." continues the entry before it, so entries must be moved in their groups.
template <class Settings, class Visit>
constexpr void for_each_loop_closure_setting(Settings& s, Visit&& visit) {
    visit(
        SettingName{"loop_keyframe_distance_m", "Loop closure: a keyframe each time the robot has moved this far ..."},
        s.keyframe_distance_m);
    visit(SettingName{"loop_keyframe_angle_rad", "... or turned this much"}, s.keyframe_angle_rad);
    visit(SettingName{"loop_motion_sigma_xy_m", "Loop closure: deviation of the motion between keyframes, a floor ..."},
          s.motion_sigma_xy_m);
    // Floor and rate add up: 0.02 m plus 0.01 per metre over 3 m gives 0.05 m. With a positive
    // floor the deviation stays above 0 even without motion; PoseGraph::add_edge throws on a
    // deviation of 0.
    visit(SettingName{"loop_motion_sigma_xy_per_m", "... plus this per metre moved"}, s.motion_sigma_xy_per_m);
    visit(SettingName{"loop_motion_sigma_theta_rad", "... and in heading, a floor ..."}, s.motion_sigma_theta_rad);
    visit(SettingName{"loop_motion_sigma_theta_per_rad", "... plus this per radian turned"},
          s.motion_sigma_theta_per_rad);
    // A tie of heading without translation, the kind GraphEdge marks as heading_only.
    visit(SettingName{"loop_odometry_edges", "Loop closure: the odometry's turn ties keyframes too (0 or 1)"},
          s.odometry_edges);
    visit(SettingName{"loop_odometry_window_keyframes", "... its deviation measured over so many keyframes"},
          s.odometry_window_keyframes);
    // Keeps a steady stretch of odometry from counting as nearly exact: at 0.5, its deviation is
    // at least half of the front end's.
    visit(SettingName{"loop_odometry_min_ratio", "... at least this share of the front end's"}, s.odometry_min_ratio);
    // A distance along one direction is what GraphEdge describes with along_only, using a unit
    // direction and a deviation.
    visit(SettingName{"loop_weak_probe_mm",
                      "Loop closure: odometry's distance along the direction the match cannot pin, probed this "
                      "far from each pose (0: never) ..."},
          s.weak_probe_mm);
    visit(SettingName{"loop_weak_max_ratio", "... flat below this curvature ratio ..."}, s.weak_max_ratio);
    visit(SettingName{"loop_weak_sigma_m", "... its deviation, a floor ..."}, s.weak_sigma_m);
    visit(SettingName{"loop_weak_sigma_per_m", "... plus this per metre the odometry moved"}, s.weak_sigma_per_m);
    // Both gaps must be met: a robot that stands still lets time pass without new keyframes, so
    // the time gap alone would admit keyframes just behind it.
    visit(SettingName{"loop_min_time_gap_s", "Loop closure: candidates at least this far back in time ..."},
          s.min_time_gap_s);
    visit(SettingName{"loop_min_keyframe_gap", "... and in keyframes"}, s.min_keyframe_gap);
    visit(SettingName{"loop_window_m", "Loop closure: the search window, a floor ..."}, s.window_m);
    visit(SettingName{"loop_window_per_m", "... plus this per metre of path in the graph ..."}, s.window_per_m);
    // The cap comes after the sum: a floor of 1 m plus 0.02 per metre over 100 m is 3 m, which a
    // cap of 2.5 cuts to 2.5.
    visit(SettingName{"loop_max_window_m", "... at most this"}, s.max_window_m);
    visit(SettingName{"loop_window_rad", "Loop closure: the window in heading, a floor ..."}, s.window_rad);
    visit(SettingName{"loop_window_rad_per_m", "... plus this per metre of path ..."}, s.window_rad_per_m);
    // The heading window has two growing terms, path and turning: 0.1 plus 0.001 over 100 m plus
    // 0.02 over 5 rad gives 0.3 rad, before the cap below.
    visit(SettingName{"loop_window_rad_per_rad", "... plus this per radian the front end turned along it ..."},
          s.window_rad_per_rad);
    visit(SettingName{"loop_max_window_rad", "... at most this"}, s.max_window_rad);
    visit(
        SettingName{"loop_overlap_m", "Loop closure: how far beyond its window a keyframe may lie and share the view"},
        s.overlap_m);
    visit(SettingName{"loop_alternate_passes",
                      "Loop closure: every other keyframe, try the oldest pass by the place (0 or 1) ..."},
          s.alternate_passes);
    // With a gap of 20, keyframes 3, 5 and 90 near one place make two passes, 3 with 5 and 90
    // alone.
    visit(SettingName{"loop_pass_gap_keyframes", "... keyframes further apart in number are different passes"},
          s.pass_gap_keyframes);
    visit(SettingName{"loop_query_keyframes", "Loop closure's match: keyframes of the query"}, s.query_keyframes);
    // Counts one side only: 5 on each side and the target itself make up to 11 keyframes.
    visit(SettingName{"loop_submap_keyframes", "... keyframes on each side of the target in its submap"},
          s.submap_keyframes);
    visit(SettingName{"loop_resolution_m", "... the cell of its grid"}, s.resolution_m);
    visit(SettingName{"loop_sigma_m", "... the deviation of a point"}, s.sigma_m);
    visit(SettingName{"loop_min_score", "... the lowest score of a loop"}, s.min_score);
    visit(SettingName{"loop_facing_match", "... a point matches only points whose surface faces its way (0 or 1)"},
          s.facing_match);
    visit(SettingName{"loop_match_range_m", "... the query's points within this range are matched"}, s.match_range_m);
    // Ties the heading step to the grid: a cell of 0.05 m at a range of 10 m gives a step of 0.005
    // rad. A longer range means finer and more steps.
    visit(SettingName{"loop_angle_step_range_m", "... the heading step moves a point this far out by a cell"},
          s.angle_step_range_m);
    visit(SettingName{"loop_ambiguity_margin",
                      "Loop closure: the match must lead the best one elsewhere in the window by this ..."},
          s.ambiguity_margin);
    // Poses right beside the best one score almost as well, so without an excluded zone nearly
    // every match would look ambiguous. Either distance or turn is enough to count as elsewhere.
    visit(SettingName{"loop_exclusion_m", "... elsewhere: at least this far away ..."}, s.exclusion_m);
    visit(SettingName{"loop_exclusion_rad", "... or turned this much"}, s.exclusion_rad);
    visit(SettingName{"loop_max_conflict",
                      "Loop closure: the largest share of points contradicting the submap's free space ..."},
          s.max_conflict);
    visit(SettingName{"loop_max_conflict_moving", "... for a loop that would move the graph"}, s.max_conflict_moving);
    visit(SettingName{"loop_free_space_range_m", "... counting points and rays within this range"},
          s.free_space_range_m);
    visit(SettingName{"loop_confirm_within_keyframes",
                      "Loop closure: a loop that moves the graph needs a second one within so many keyframes ..."},
          s.confirm_within_keyframes);
    visit(SettingName{"loop_agreement_m", "... that agrees to this ..."}, s.agreement_m);
    visit(SettingName{"loop_agreement_rad", "... and this in heading"}, s.agreement_rad);
    visit(
        SettingName{"loop_redundant_within_keyframes",
                    "Loop closure: a small loop is not added where an edge ties keyframes within so many (0: always)"},
        s.redundant_within_keyframes);
    visit(SettingName{"loop_sigma_xy_m", "Loop closure: deviation of a loop edge ..."}, s.loop_sigma_xy_m);
    visit(SettingName{"loop_sigma_theta_rad", "... in heading"}, s.loop_sigma_theta_rad);
    // Either limit is enough to drop the edge, so a loop that fits in place but not in heading
    // goes too.
    visit(SettingName{"loop_max_loop_error_m",
                      "Loop closure: a loop edge off by more after an optimisation is dropped ..."},
          s.max_loop_error_m);
    visit(SettingName{"loop_max_loop_error_rad", "... or by more in heading"}, s.max_loop_error_rad);
    visit(SettingName{"loop_small_correction_m",
                      "Loop closure: a loop correcting the graph by more is optimised at once ..."},
          s.small_correction_m);
    visit(SettingName{"loop_small_correction_rad", "... or by more in heading"}, s.small_correction_rad);
    visit(SettingName{"loop_optimise_every_keyframes", "... smaller ones at most once every so many keyframes ..."},
          s.optimise_every_keyframes);
    // The share grows with the graph, so optimisations get rarer as each one gets larger: 0.05 of
    // 400 keyframes is 20.
    visit(SettingName{"loop_optimise_every_share", "... or this share of the graph's keyframes"},
          s.optimise_every_share);
    visit(SettingName{"loop_max_iterations", "Loop closure: iterations of an optimisation"}, s.max_iterations);
    visit(SettingName{"loop_bounded_lookup",
                      "Loop closure: nearby keyframes by a grid and a bounded graph search (0: every keyframe, "
                      "the whole graph; the same loops, slower)"},
          s.bounded_lookup);
}

// The tables as callables, table(settings, visit), for code that serves
// several of them.
inline constexpr auto kSlamSettingsTable = [](auto& s, auto&& visit) { for_each_slam_setting(s, visit); };
// An object, because a function template's name cannot be passed on before its types are known;
// keys_of and visited_fields take the table as an argument. auto& keeps the const of the settings.
inline constexpr auto kLoopClosureSettingsTable = [](auto& s, auto&& visit) {
    for_each_loop_closure_setting(s, visit);
};

// The keys above, in their order.
std::vector<std::string> slam_setting_keys();
std::vector<std::string> loop_closure_setting_keys();

// The number of fields of an aggregate: the longest brace list of
// anything-convertibles it takes. The tables' completeness is checked with it.
namespace detail {
// Stands in for a field of any type in a brace list. The conversion needs no body, because it is
// used only inside a requires expression, which checks types and evaluates nothing.
struct AnyField {
    template <class T>
    operator T() const;
};
// Adds one AnyField at a time until the brace list no longer compiles: for a struct of three
// fields, lists of one, two and three are accepted and four is not, so the answer is 3. This holds
// only while T is an aggregate, so giving a settings struct a constructor breaks the count. A
// plain array field would count once per element.
template <class T, class... Fields>
constexpr std::size_t aggregate_fields() {
    if constexpr (requires { T{Fields{}..., AnyField{}}; }) {
        return aggregate_fields<T, Fields..., AnyField>();
    } else {
        return sizeof...(Fields);
    }
}
// The number of fields a table visits.
template <class Settings, class Table>
constexpr std::size_t visited_fields(const Table& table) {
    // Gives the table something to refer to; no value is read. The struct must be usable in
    // constant evaluation, since a static_assert calls this function.
    Settings settings;
    std::size_t count = 0;
    // Counts visits, not distinct fields: a field listed twice adds 2. auto& binds to a field of
    // any type without copying it.
    table(settings, [&count](const auto&, auto&) { ++count; });
    return count;
}
}  // namespace detail

}  // namespace tarnwick

#endif  // TARNWICK_SLAM_SETTINGS_TABLE_H
