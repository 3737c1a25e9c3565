// tarnwick slam
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "io/map_files.h"
#include "io/sweep_log.h"
#include "io/trajectory_csv.h"
#include "slam/slam_outputs.h"
#include "slam/slam_session.h"
#include "tools/progress.h"
#include "tools/command.h"

namespace tarnwick::tools {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

struct SlamCommand {
    std::string log;
    std::string out;
    SlamSettings settings;
    ReadOptions read;
    bool auto_size = false;
    bool fixed_size = false;
    bool quiet = false;
    bool no_loop_closure = false;
};

CLI::App* add_slam(CLI::App& app, SlamCommand& c) {
    CLI::App* slam = app.add_subcommand("slam", "Run SLAM on a laser log: map.pgm, map.yaml, map.png, trajectory.csv (with loop closure also trajectory_sequential.csv, loops.csv)");
    slam->add_option("LOG", c.log, "The log: our plain format or CARMEN ('-': standard input)")
        ->required()
        ->check(kInputFile);
    slam->add_option("--out", c.out, "Directory for the outputs (created when missing)")->required();
    SlamSettings& s = c.settings;
    slam->add_option("--map-pixels", s.map_size_pixels, "Side of the square map in pixels")->capture_default_str();
    slam->add_option("--map-meters", s.map_size_meters, "Side of the square map in metres")->capture_default_str();
    slam->add_option("--quality", s.quality, "Blend weight of a scan in 256ths")->capture_default_str();
    slam->add_option("--hole-width-mm", s.hole_width_mm, "Width drawn for each obstacle")->capture_default_str();
    slam->add_option("--deviation-xy-mm", s.deviation_xy_mm, "Search: deviation of x and y")->capture_default_str();
    slam->add_option("--deviation-theta-degrees", s.deviation_theta_degrees, "Search: deviation of the heading")
        ->capture_default_str();
    slam->add_option("--iterations", s.iteration_limit, "Search: allowance of failed candidates")
        ->capture_default_str();
    slam->add_option("--seed", s.seed, "Seed of the search's random generator")->capture_default_str();
    slam->add_option("--span", s.span, "Points per laser beam")->capture_default_str();
    slam->add_option("--start-x-mm", s.start_x_mm, "Start x (default: the map's centre)");
    slam->add_option("--start-y-mm", s.start_y_mm, "Start y (default: the map's centre)");
    slam->add_option("--start-theta-degrees", s.start_theta_degrees, "Start heading")->capture_default_str();
    slam->add_flag("--auto-size", c.auto_size,
                   "Size the map from the odometry's extent around the start and the log's longest reading");
    slam->add_flag("--fixed-size", c.fixed_size, "Keep the map of --map-pixels and --map-meters as it is")
        ->excludes("--auto-size");
    slam->add_flag("--classic", s.classic,
                   "The plain loop: no match guards, a fixed-size map unless --auto-size, uncropped map files");
    slam->add_option("--searches", s.searches, "Searches per sweep from the prediction, sharing --iterations, the best kept")
        ->capture_default_str();
    slam->add_option("--poor-match-ratio", s.poor_match_ratio, "Guard: a score this much worse than recent is poor")
        ->capture_default_str();
    slam->add_option("--max-jump-mm", s.max_jump_mm, "Guard: a pose further from the prediction is implausible")
        ->capture_default_str();
    slam->add_option("--max-jump-degrees", s.max_jump_degrees, "Guard: the same for the heading")
        ->capture_default_str();
    slam->add_option("--grid-levels", s.grid_levels, "Grid search before the hill climbs: levels (0: none)")
        ->capture_default_str();
    slam->add_option("--grid-steps", s.grid_steps, "Grid search: points on each side per axis")->capture_default_str();
    slam->add_option("--grid-mm", s.grid_half_width_mm, "Grid search: reach in x and y")->capture_default_str();
    slam->add_option("--grid-degrees", s.grid_half_turn_degrees, "Grid search: reach in heading")
        ->capture_default_str();
    slam->add_option("--refine-factor", s.refine_deviation_factor,
                     "Hill climbs after the grid search: deviations this fraction of the search's")
        ->capture_default_str();
    slam->add_option("--subpixel-levels", s.subpixel_levels,
                     "Search below the pixel after the hill climbs: levels (0: none)")
        ->capture_default_str();
    slam->add_option("--subpixel-pixels", s.subpixel_reach_pixels, "Search below the pixel: reach in map pixels")
        ->capture_default_str();
    slam->add_option("--subpixel-degrees", s.subpixel_reach_degrees, "Search below the pixel: reach in heading")
        ->capture_default_str();
    slam->add_option("--prior-weight", s.prior_weight, "Motion prior: weight of the squared deviation from the prediction")
        ->capture_default_str();
    slam->add_option("--prior-xy-mm", s.prior_xy_mm, "Motion prior: unit of the deviation in x and y")
        ->capture_default_str();
    slam->add_option("--prior-degrees", s.prior_degrees, "Motion prior: unit of the deviation in heading")
        ->capture_default_str();
    slam->add_option("--retry-with-prior", s.retry_with_prior,
                     "Guard: retries first held by the motion prior, free of it only when that fails (0 or 1)")
        ->capture_default_str();
    slam->add_option("--odometry-trust-blocks", s.odometry_trust_blocks,
                     "Odometry's heading judged over this many blocks of sweeps (0: not trusted)")
        ->capture_default_str();
    slam->add_option("--odometry-trust-sweeps", s.odometry_trust_sweeps, "Odometry's trust: sweeps in a block")
        ->capture_default_str();
    slam->add_option("--odometry-trust-turn-factor", s.odometry_trust_turn_factor,
                     "Odometry's trust: a retry turns from the prediction at most this times odometry's drift")
        ->capture_default_str();
    slam->add_option("--odometry-trust-turn-floor-degrees", s.odometry_trust_turn_floor_degrees,
                     "Odometry's trust: but this much always")
        ->capture_default_str();
    slam->add_option("--odometry-trust-prior-factor", s.odometry_trust_prior_factor,
                     "Odometry's trust: the prior's heading unit is this times the drift per sweep (0: as set)")
        ->capture_default_str();
    slam->add_option("--odometry-trust-prior-floor-degrees", s.odometry_trust_prior_floor_degrees,
                     "Odometry's trust: the prior's heading unit is at least this")
        ->capture_default_str();
    slam->add_option("--odometry-trust-prior-per-turn", s.odometry_trust_prior_per_turn,
                     "Odometry's trust: the unit grows this much per degree odometry turns")
        ->capture_default_str();
    slam->add_option("--local-icp-sweeps", s.local_icp_sweeps,
                     "Point-to-line ICP after the search, against this many recent sweeps' points (0: none)")
        ->capture_default_str();
    slam->add_option("--local-icp-spacing-mm", s.local_icp_spacing_mm,
                     "Local ICP: a sweep is kept when this far from the last one kept")
        ->capture_default_str();
    slam->add_option("--local-icp-spacing-degrees", s.local_icp_spacing_degrees,
                     "Local ICP: or when turned this much from it")
        ->capture_default_str();
    slam->add_option("--local-icp-hold", s.local_icp_hold,
                     "Local ICP: the search's pose pulls with the weight of this many points")
        ->capture_default_str();
    slam->add_option("--local-icp-score-tolerance", s.local_icp_score_tolerance,
                     "Local ICP: taken only when the map scores it at most this fraction worse than the search's pose")
        ->capture_default_str();
    slam->add_option("--max-map-pixels", s.max_map_pixels,
                     "Largest side of the map sized from the log; a larger site gets a coarser resolution")
        ->check(CLI::Range(1, 46340))
        ->capture_default_str();
    slam->add_flag("--skip-bad-lines", c.read.skip_bad_lines, "Skip malformed sweep lines with a warning");
    slam->add_option("--max-range-m", c.read.max_range_m, "CARMEN: readings at this range or beyond are no echo");
    slam->add_option("--scan-rate-hz", c.read.scan_rate_hz, "The laser's sweep rate, for the motion correction");
    slam->add_option("--no-echo-mm", c.read.distance_no_detection_mm, "Where a beam without echo puts free space");
    slam->add_option("--threads", s.threads,
                     "Threads for the search (0: TARNWICK_THREADS, else every hardware thread); "
                     "the results do not depend on it")
        ->capture_default_str()
        ->check(CLI::Range(0, 1024));
    slam->add_flag("--no-loop-closure", c.no_loop_closure,
                   "The sequential front end alone: no loop closure, no pose graph");
    slam->add_flag("--quiet", c.quiet, "No progress display");
    slam->callback([&c] {
        if (c.auto_size && (c.settings.start_x_mm || c.settings.start_y_mm)) {
            throw CLI::ValidationError("--auto-size", "puts the start at the map's centre; drop --start-x/y-mm");
        }
    });
    return slam;
}

int run_slam(const SlamCommand& c) {
    const auto started = Clock::now();
    SweepLog log = read_log(c.log, c.read);
    const double reading_s = seconds_since(started);
    for (const std::string& warning : log.warnings) std::fprintf(stderr, "warning: %s\n", warning.c_str());
    if (log.sweeps.empty()) throw std::runtime_error(c.log + ": no sweep left to run on");
    const MapSizing sizing = c.auto_size ? MapSizing::auto_size : c.fixed_size ? MapSizing::fixed : MapSizing::explored;
    const SlamSettings settings = sized_for_log(log, c.settings, sizing);

    const size_t sweep_count = log.sweeps.size();
    const double duration_s = log.sweeps.back().timestamp_s - log.sweeps.front().timestamp_s;
    SlamSession session(log.laser, settings, !c.no_loop_closure);
    size_t off_map = 0;
    Progress progress(log.sweeps.size(), stderr, c.quiet);
    const auto looping = Clock::now();
    // Each sweep moves into the session, which keeps it for loop closure.
    for (Sweep& sweep : log.sweeps) {
        const int line = sweep.line;
        Position pose;
        try {
            pose = session.step(std::move(sweep));
        } catch (const std::invalid_argument& error) {
            throw InputError(log.file, line, error.what());
        }
        if (!session.loop().on_map(pose) && off_map++ == 0) {
            if (!c.quiet) std::fprintf(stderr, "\n");
            std::fprintf(stderr,
                         "warning: %s:%d: the robot has left the map at (%.0f, %.0f) mm; "
                         "use --auto-size or a larger --map-meters\n",
                         c.log.c_str(), line, pose.x_mm, pose.y_mm);
        }
        progress.update(session.sequential_trajectory().size());
    }
    progress.finish();
    // With loop closure, the map is drawn again from the optimised poses.
    session.finish();
    const double loop_s = seconds_since(looping);
    const SlamLoop& loop = session.loop();
    const StageTimes t = loop.times();

    const auto writing = Clock::now();
    session.write_outputs(c.out);
    const double writing_s = seconds_since(writing);
    const MapWindow window = slam_output_window(session.map(), settings.classic);

    std::printf("sweeps       %zu", sweep_count);
    if (log.skipped_lines > 0) std::printf(" (%d bad lines skipped)", log.skipped_lines);
    std::printf("\npoints       %lld\n", static_cast<long long>(loop.points()));
    if (off_map > 0) std::printf("off the map  %zu sweeps\n", off_map);
    if (!settings.classic) {
        std::printf("guards       %lld sweeps searched again, %lld kept at the odometry prediction\n",
                    static_cast<long long>(loop.counts().retried), static_cast<long long>(loop.counts().fallback));
        if (settings.local_icp_sweeps > 0) {
            std::printf("local ICP    %lld sweeps refined against the recent sweeps' points\n",
                        static_cast<long long>(loop.counts().refined));
        }
    }
    std::printf("no echo      free space up to %g m\n", log.laser.distance_no_detection_mm / 1000.0);
    std::printf("map          %d x %d pixels over %g m (%g mm a pixel), %.0f MB; written %d x %d\n",
                settings.map_size_pixels, settings.map_size_pixels, settings.map_size_meters,
                (settings.map_size_meters * 1000.0) / settings.map_size_pixels,
                2.0 * settings.map_size_pixels * settings.map_size_pixels / 1e6, window.width, window.height);
    std::printf("speed        %.1f sweeps per second (%.2f s for the loop)\n", sweep_count / loop_s, loop_s);
    std::printf("time         read %.2f s | scan_update %.2f s | search %.2f s | map_update %.2f s | write %.2f s\n",
                reading_s, t.scan_update_s, t.search_s, t.map_update_s, writing_s);
    if (session.closes_loops()) {
        const LoopClosureStats b = session.loop_stats();
        std::printf("loops        %d accepted of %d candidates verified (%d keyframes; matching %.2f s)\n", b.accepted,
                    b.candidates, b.keyframes, b.matching_s);
        std::printf("optimisation %d runs, %.2f s\n", b.optimisations, b.optimisation_s);
        if (!b.seconds_per_1000_sweeps.empty()) {
            std::printf("back end     ms per 1000 sweeps:");
            for (const double seconds : b.seconds_per_1000_sweeps) std::printf(" %.0f", 1000.0 * seconds);
            std::printf("\n");
        }
    }
    if (duration_s > 0.0) {
        std::printf("real time    %.1f times faster than the log's %.0f s\n", duration_s / (reading_s + loop_s),
                    duration_s);
    }
    std::string names;
    for (const std::string& name : slam_output_names(session.closes_loops())) names += (names.empty() ? "" : ", ") + name;
    std::printf("outputs      %s/{%s}\n", c.out.c_str(), names.c_str());
    return 0;
}

}  // namespace

Command add_slam_command(CLI::App& app) {
    auto command = std::make_shared<SlamCommand>();
    CLI::App* sub = add_slam(app, *command);
    return {sub, [command] { return run_slam(*command); }};
}

}  // namespace tarnwick::tools
