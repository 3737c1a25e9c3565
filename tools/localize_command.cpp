// tarnwick localize
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/map_files.h"
#include "io/map_png.h"
#include "io/output_set.h"
#include "io/map_reader.h"
#include "io/sweep_log.h"
#include "slam/localization_csv.h"
#include "slam/localization_session.h"
#include "slam/localizer.h"
#include "tools/command.h"
#include "tools/progress.h"

namespace tarnwick::tools {
namespace {

using Clock = std::chrono::steady_clock;

// Clock is the steady clock, so a change of the system's time during a run cannot distort a
// duration or make it negative.
double seconds_since(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// The options write straight into these fields while the command line is parsed, so the object
// must keep its address until parsing is over. The initial values are also the defaults that
// --help prints.
struct LocalizeCommand {
    std::string log;
    std::string map;
    std::string out;
    LocalizerSettings settings;
    ReadOptions read;
    // Optional, so that a start at 0 mm can be told from no start given; the parse callback
    // decides by presence, not by value.
    std::optional<double> start_x_mm;
    std::optional<double> start_y_mm;
    double start_theta_degrees = 0.0;
    bool global = false;
    // The negative of the setting it controls; run_localize turns it into settings.recover.
    bool no_recovery = false;
    size_t first_sweep = 0;
    // Empty means up to the end of the log.
    std::optional<size_t> sweep_count;
    bool quiet = false;
};

// Binds each option to a field of c by reference and returns the subcommand. Both the bindings and
// the callback at the end use c after this function has returned, so the caller must keep it alive
// through parsing. capture_default_str reads the field at registration, so a default changed in
// the struct shows in --help without an edit here.
CLI::App* add_localize(CLI::App& app, LocalizeCommand& c) {
    CLI::App* sub = app.add_subcommand(
        "localize", "Track the robot through a log on a fixed map: trajectory.csv with match scores, map.png");
    // Checked while parsing, so a missing log is reported before any work starts. Unlike
    // kInputFile, this check does not take "-" for standard input.
    sub->add_option("LOG", c.log, "The log: our plain format or CARMEN")->required()->check(CLI::ExistingFile);
    sub->add_option("--map", c.map, "The map's YAML file (as tarnwick slam writes it)")
        ->required()
        ->check(CLI::ExistingFile);
    // No existence check here, as the directory may still have to be made.
    sub->add_option("--out", c.out, "Directory for the outputs (created when missing)")->required();
    sub->add_option("--start-x-mm", c.start_x_mm, "Start x in the map's world frame");
    sub->add_option("--start-y-mm", c.start_y_mm, "Start y in the map's world frame");
    sub->add_option("--start-theta-degrees", c.start_theta_degrees, "Start heading")->capture_default_str();
    sub->add_flag("--global", c.global, "The start is unknown: search the map's free space for it");
    sub->add_flag("--no-recovery", c.no_recovery, "Stay lost instead of searching the map again when lost");
    // The tuning options below go directly into the settings the Localizer is built from. Their
    // ranges stand in the help text only: no range check is attached here, so a value out of range
    // passes the parser. In several of them 0 is not a small value but turns a stage off or
    // selects a fallback, as their texts say.
    LocalizerSettings& s = c.settings;
    sub->add_option("--deviation-xy-mm", s.deviation_xy_mm, "Tracking search: deviation of x and y")
        ->capture_default_str();
    sub->add_option("--deviation-theta-degrees", s.deviation_theta_degrees, "Tracking search: deviation of the heading")
        ->capture_default_str();
    sub->add_option("--iterations", s.iteration_limit, "Tracking search: allowance of failed candidates")
        ->capture_default_str();
    sub->add_option("--prior-weight", s.prior_weight,
                    "Motion prior: weight of the squared deviation from the odometry's prediction (0: none)")
        ->capture_default_str();
    sub->add_option("--prior-forward-mm", s.prior_forward_mm, "Motion prior: unit of the deviation forward")
        ->capture_default_str();
    sub->add_option("--prior-sideways-mm", s.prior_sideways_mm, "Motion prior: unit of the deviation sideways")
        ->capture_default_str();
    sub->add_option("--prior-degrees", s.prior_degrees, "Motion prior: unit of the deviation in heading")
        ->capture_default_str();
    sub->add_option("--match-share", s.match_share,
                    "Each tracked sweep moves this share of the way from the odometry's prediction to the matched "
                    "pose (0..1; 1: the matched pose itself)")
        ->capture_default_str();
    sub->add_option("--seed", s.seed, "Seed of the searches' random generator")->capture_default_str();
    sub->add_option("--hole-width-mm", s.hole_width_mm, "Beams shorter than half of it are ignored")
        ->capture_default_str();
    // Help texts that begin or end with "..." continue each other across options, and --help lists
    // options in the order they are added. A new option put in the middle of such a run, or a run
    // reordered, breaks the sentence for the user.
    sub->add_option("--lost-hits", s.lost_hits, "Lost with fewer obstacle points on obstacles (0..1) ...")
        ->capture_default_str();
    sub->add_option("--lost-sweeps", s.lost_sweeps, "... for so many sweeps in a row")->capture_default_str();
    sub->add_option("--lost-share", s.lost_share, "... or below this share of the median hits of recent tracked sweeps (0..1) ...")
        ->capture_default_str();
    sub->add_option("--typical-sweeps", s.typical_sweeps, "... over so many sweeps (0: the fixed bar alone)")
        ->capture_default_str();
    sub->add_option("--local-iterations", s.local_iteration_limit,
                    "Iterations of the search around the tracked pose before a global one (0: none)")
        ->capture_default_str();
    sub->add_option("--found-share", s.found_share,
                    "The local search's pose is taken when its hits reach this share of the typical hits (0..1)")
        ->capture_default_str();
    // The five doubt options describe one rule. The allowed distance has a fixed and a growing
    // part: by the help text, a reach of 300 mm and a share of 0.1 allow 300 + 0.1 * 2000 = 500 mm
    // after 2 m of travel.
    sub->add_option("--doubt-share", s.doubt_share,
                    "A sweep that fits below this share of the typical hits is doubtful ...")
        ->capture_default_str();
    sub->add_option("--doubt-sweeps", s.doubt_sweeps,
                    "... and after so many in a row the local search looks again (0: never) ...")
        ->capture_default_str();
    sub->add_option("--doubt-gain", s.doubt_gain,
                    "... its pose taken when it fits this share more of the points (0..1) at a smaller distance ...")
        ->capture_default_str();
    sub->add_option("--doubt-reach-mm", s.doubt_reach_mm, "... within so far ...")->capture_default_str();
    sub->add_option("--doubt-reach-share", s.doubt_reach_share, "... plus this share of the travel since the doubt began")
        ->capture_default_str();
    sub->add_option("--rescue-reach-mm", s.rescue_reach_mm,
                    "Before a global search, the grid of poses near the tracked one judged by their hits (0: none) ...")
        ->capture_default_str();
    sub->add_option("--rescue-reach-degrees", s.rescue_reach_degrees, "... its reach in heading ...")
        ->capture_default_str();
    sub->add_option("--rescue-share", s.rescue_share,
                    "... and the share of the typical hits its best pose needs to be taken (0..1)")
        ->capture_default_str();
    sub->add_option("--rescue-cost-per-m", s.rescue_cost_per_m,
                    "... each metre from the tracked pose costing a pose this share of the points")
        ->capture_default_str();
    sub->add_option("--keep-margin", s.keep_margin,
                    "After a loss, another pose replaces the tracked one when it misses this share fewer points per sweep")
        ->capture_default_str();
    sub->add_option("--conflict-weight", s.conflict_weight,
                    "While poses compete, the weight of the share of points the map contradicts (beams through walls)")
        ->capture_default_str();
    sub->add_option("--contradiction-margin", s.contradiction_margin,
                    "After a loss, another pose replaces the tracked one only when the map contradicts the tracked "
                    "one more by this share per sweep (0: --keep-margin alone)")
        ->capture_default_str();
    sub->add_option("--reseed-sweeps", s.reseed_sweeps,
                    "While poses compete undecided, search the map again every so many sweeps (0: never)")
        ->capture_default_str();
    // Same shape as the doubt reach, but measured from the last fitting pose carried on by the
    // odometry. The three kidnap options that follow refer to this distance as "that reach", so
    // they belong directly after it.
    sub->add_option("--drift-reach-mm", s.drift_reach_mm,
                    "After a loss, poses compete only within so far of the last fitting pose carried on by the "
                    "odometry ... (0: everywhere alike)")
        ->capture_default_str();
    sub->add_option("--drift-share", s.drift_share, "... plus this share of the travel since it fitted ...")
        ->capture_default_str();
    sub->add_option("--drift-reach-degrees", s.drift_reach_degrees, "... and so far in heading")
        ->capture_default_str();
    sub->add_option("--kidnap-sweeps", s.kidnap_sweeps,
                    "A pose beyond that reach wins only after so many sweeps ...")
        ->capture_default_str();
    sub->add_option("--kidnap-travel-mm", s.kidnap_travel_mm, "... and so much travel ...")->capture_default_str();
    sub->add_option("--kidnap-margin", s.kidnap_margin,
                    "... missing this share fewer points per sweep than the best near pose (or when no near pose "
                    "fits at all)")
        ->capture_default_str();
    // The trust options also read as one rule: the first two say when the map vouches for a pose,
    // the reach and drift options how far an unvouched one may lie from the last vouched-for pose,
    // and the two window options how the odometry's error is measured.
    sub->add_option("--trust-share", s.trust_share,
                    "A tracked pose is vouched for by the map when its hits reach this share of the typical hits "
                    "(0: no check) ...")
        ->capture_default_str();
    sub->add_option("--trust-hits", s.trust_hits,
                    "... and this share of its points (0..1); else it keeps near the last vouched-for pose carried "
                    "on by the odometry ...")
        ->capture_default_str();
    sub->add_option("--trust-reach-mm", s.trust_reach_mm, "... within so far ...")->capture_default_str();
    sub->add_option("--trust-reach-degrees", s.trust_reach_degrees, "... and so far in heading ...")
        ->capture_default_str();
    sub->add_option("--trust-drift-factor", s.trust_drift_factor,
                    "... plus this many times the odometry's median error per metre against the map, times the "
                    "travel since ...")
        ->capture_default_str();
    sub->add_option("--trust-drift-share", s.trust_drift_share, "... at least this share of the travel ...")
        ->capture_default_str();
    sub->add_option("--trust-drift-degrees-per-m", s.trust_drift_degrees_per_m, "... and so much per metre")
        ->capture_default_str();
    sub->add_option("--trust-window-mm", s.trust_window_mm,
                    "The odometry's error is measured over stretches of so much travel the map vouched for ...")
        ->capture_default_str();
    sub->add_option("--trust-windows", s.trust_windows, "... and counts once so many were measured")
        ->capture_default_str();
    sub->add_option("--ridge-depth-grey", s.ridge_depth_grey,
                    "The hits count a faint ridge of the map as wall: a pixel this many grey levels darker than both "
                    "its neighbours along a row, column or diagonal (0..255; 0: darkness alone) ...")
        ->capture_default_str();
    sub->add_option("--ridge-reach-pixels", s.ridge_reach_pixels, "... 1 to so many pixels away (0..16)")
        ->capture_default_str();
    sub->add_option("--settle-sweeps", s.settle_sweeps, "Sweeps over which a global search's poses compete ...")
        ->capture_default_str();
    sub->add_option("--settle-travel-mm", s.settle_travel_mm, "... and the travel they need")->capture_default_str();
    sub->add_option("--settle-lead", s.settle_lead,
                    "... and the lead in missed points the best needs over rivals elsewhere (0: none)")
        ->capture_default_str();
    sub->add_option("--prune-share", s.prune_share,
                    "Hypotheses missing this share of the points more per sweep than the best are dropped ...")
        ->capture_default_str();
    sub->add_option("--most-hypotheses", s.most_hypotheses, "... and all but so many of the best")
        ->capture_default_str();
    // These go into the nested settings.global, so they reach the search through the same settings
    // object as the tracking options.
    sub->add_option("--global-cell-mm", s.global.cell_mm, "Global search: side of its coarse cells")
        ->capture_default_str();
    sub->add_option("--global-heading-step-degrees", s.global.heading_step_degrees,
                    "Global search: headings tried in each cell")
        ->capture_default_str();
    sub->add_option("--global-wall-value", s.global.wall_value,
                    "Global search: coarse cells darker than this (of 65535) count as black walls (0: as drawn)")
        ->capture_default_str();
    sub->add_option("--global-screen-headings", s.global.screen_headings,
                    "Global search: headings per cell scored in full after a screening with fewer points (0: all)")
        ->capture_default_str();
    sub->add_option("--global-candidates", s.global.candidates, "Global search: poses that compete")
        ->capture_default_str();
    sub->add_option("--global-start-candidates", s.global.start_candidates,
                    "Global search: poses that compete when the start is unknown (0: --global-candidates)")
        ->capture_default_str();
    // Counts from 0, so it is an index into the log's sweeps.
    sub->add_option("--first-sweep", c.first_sweep, "Begin at this sweep of the log (0: the first)")
        ->capture_default_str();
    // The field is empty by default, so there is no default to print.
    sub->add_option("--sweeps", c.sweep_count, "Localise at most so many sweeps");
    // From here the options fill ReadOptions and act on how the log is read, before the Localizer
    // sees a sweep.
    sub->add_flag("--skip-bad-lines", c.read.skip_bad_lines, "Skip malformed sweep lines with a warning");
    sub->add_option("--max-range-m", c.read.max_range_m, "CARMEN: readings at this range or beyond are no echo");
    sub->add_option("--scan-rate-hz", c.read.scan_rate_hz, "The laser's sweep rate, for the motion correction");
    sub->add_option("--no-echo-mm", c.read.distance_no_detection_mm, "Where a beam without echo puts free space");
    sub->add_flag("--quiet", c.quiet, "No progress display");
    // Runs once the subcommand's options are parsed, so it sees them all whatever their order on
    // the command line. Throwing ValidationError here makes a conflict a usage error instead of a
    // failure in the middle of a run. run_localize relies on this check when it dereferences the
    // start.
    sub->callback([&c] {
        // One coordinate is enough to clash with --global, while a start without --global needs
        // both: --start-x-mm alone is refused either way.
        const bool start_given = c.start_x_mm || c.start_y_mm;
        if (c.global && start_given) throw CLI::ValidationError("--global", "the start is either given or searched for");
        if (!c.global && !(c.start_x_mm && c.start_y_mm)) {
            throw CLI::ValidationError("--start-x-mm", "give --start-x-mm and --start-y-mm, or --global");
        }
    });
    return sub;
}

// Reads the map and the log, builds the Localizer, gives it a start, feeds it the chosen sweeps in
// log order, then writes the outputs and prints the summary. Failures leave as exceptions for main
// to report. The command is taken by value because the settings are changed below, which leaves
// the parsed options as they were.
int run_localize(LocalizeCommand c) {
    // Started before the map is loaded, so the "read" time in the summary covers the map as well
    // as the log.
    const auto started = Clock::now();
    const StoredMap stored(c.map);
    SweepLog log = read_log(c.log, c.read);
    const double reading_s = seconds_since(started);
    // Warnings and the progress display go to stderr, which keeps stdout for the summary.
    for (const std::string& warning : log.warnings) std::fprintf(stderr, "warning: %s\n", warning.c_str());
    // With 100 sweeps the last valid index is 99. An empty log is refused here too, even with the
    // default of 0. Past this check first_sweep lies inside the log, so the first sweep to run
    // exists.
    if (c.first_sweep >= log.sweeps.size()) {
        throw std::runtime_error(c.log + ": no sweep at or after sweep " + std::to_string(c.first_sweep));
    }
    // One past the last sweep to run, cut to the log's length: with 100 sweeps, --first-sweep 90
    // and --sweeps 20 give min(100, 110) = 100, so ten sweeps are run.
    const size_t end = c.sweep_count ? std::min(log.sweeps.size(), c.first_sweep + *c.sweep_count) : log.sweeps.size();

    // Must come before the Localizer is built, since it receives the settings there.
    c.settings.recover = !c.no_recovery;
    const auto building = Clock::now();
    Localizer localizer(stored.map(), log.laser, c.settings);
    const double building_s = seconds_since(building);
    // The start is set once, before the first step. The timer of the loop starts later, so work
    // done in this call is not in the sweeps per second.
    if (c.global) {
        localizer.start_global();
    } else {
        // The user gives the start in the map's world frame and the Localizer works in the map's
        // own; to_world in the loop is the way back. Both optionals hold a value here, because the
        // parse callback refuses a run without --global that lacks either.
        localizer.start_at(stored.to_map(Position{*c.start_x_mm, *c.start_y_mm, c.start_theta_degrees}));
    }

    // The same poses in two frames and the same order: rows hold them in the world frame with
    // their time and scores, track in the map's frame. Both are handed to the writer, so each
    // sweep must add one entry to each.
    std::vector<LocalizedRow> rows;
    std::vector<Position> track;
    rows.reserve(end - c.first_sweep);
    size_t lost = 0;
    double match_sum = 0.0;
    Progress progress(end - c.first_sweep, stderr, c.quiet);
    const auto looping = Clock::now();
    // Sweeps before first_sweep are never shown to the Localizer, so the given start is the pose
    // at first_sweep, not at the log's beginning.
    for (size_t i = c.first_sweep; i < end; ++i) {
        const LocalizedSweep result = localizer.step(log.sweeps[i]);
        track.push_back(result.pose);
        LocalizedRow row{log.sweeps[i].timestamp_s, result};
        // Only the row's copy is converted; result keeps the map frame pose that has gone into
        // track.
        row.sweep.pose = stored.to_world(result.pose);
        rows.push_back(row);
        if (result.state == LocalizationState::lost) ++lost;
        // Lost sweeps are summed as well, so the mean printed below is over every sweep run and
        // drops when tracking is lost.
        match_sum += result.match;
        // The number of sweeps done, not the index in the log, to match the total given to
        // Progress.
        progress.update(rows.size());
    }
    progress.finish();
    const double loop_s = seconds_since(looping);

    const auto writing = Clock::now();
    // Nothing is written until the whole loop is done, so an exception from a step ends the run
    // before this call.
    write_localization_outputs(c.out, stored, rows, track);  // the files of every front end
    const double writing_s = seconds_since(writing);

    const LocalizerTimes& t = localizer.times();
    std::printf("sweeps       %zu\n", rows.size());
    // The map stores pixels per millimetre and the summary shows the inverse: 0.02 pixels per mm
    // prints as 50 mm a pixel.
    std::printf("map          %d x %d pixels, %g mm a pixel, %zu free cells to search\n", stored.width(),
                stored.height(), 1.0 / stored.map().scale_pixels_per_mm, localizer.free_cells());
    std::printf("match        %.3f mean\n", match_sum / static_cast<double>(rows.size()));
    std::printf("lost         %zu sweeps\n", lost);
    std::printf("recoveries   %d\n", localizer.recoveries());
    std::printf("re-anchored  %d doubtful fits\n", localizer.reanchorings());
    // Over the loop alone, without reading, building or writing: 600 sweeps in 4 s print as 150.0.
    // The loop's time includes the frame conversions and the progress display.
    std::printf("speed        %.1f sweeps per second (%.2f s for the loop)\n", rows.size() / loop_s, loop_s);
    // The scan_update, tracking and global times are the Localizer's own counts; the others are
    // measured in this function.
    std::printf("time         read %.2f s | coarse map %.2f s | scan_update %.2f s | tracking %.2f s | "
                "global %.2f s | write %.2f s\n",
                reading_s, building_s, t.scan_update_s, t.tracking_s, t.global_s, writing_s);
    std::printf("outputs      %s/{trajectory.csv, map.png}\n", c.out.c_str());
    // Lost sweeps do not change the exit status; they show only in the summary and the outputs.
    return 0;
}

}  // namespace

// The options and the parse callback refer to the command object, which must therefore outlive
// this function. The returned run function shares its ownership, so the caller has to keep the
// Command until parsing and the run are over.
Command add_localize_command(CLI::App& app) {
    auto command = std::make_shared<LocalizeCommand>();
    CLI::App* sub = add_localize(app, *command);
    // The object is read when run is called, not when the lambda is made, so run_localize gets a
    // copy of the parsed values and not of the defaults.
    return {sub, [command] { return run_localize(*command); }};
}

}  // namespace tarnwick::tools
