// tarnwick: SLAM on laser logs from the command line.
//   tarnwick slam LOG --out DIR [options]        map and trajectory from a log
//   tarnwick simulate --out LOG --truth CSV      a log from a simulated robot
//   tarnwick evaluate TRAJECTORY TRUTH           the trajectory's error
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "io/evaluate.h"
#include "io/map_files.h"
#include "io/map_png.h"
#include "io/plain_log.h"
#include "tools/progress.h"
#include "sim/simulator.h"
#include "slam/slam_loop.h"
#include "io/sweep_log.h"
#include "io/trajectory_csv.h"

namespace {

using namespace tarnwick;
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
    bool quiet = false;
};

void add_slam(CLI::App& app, SlamCommand& c) {
    CLI::App* slam = app.add_subcommand("slam", "Run SLAM on a laser log: map.pgm, map.yaml, map.png, trajectory.csv");
    slam->add_option("LOG", c.log, "The log: our plain format or CARMEN")->required()->check(CLI::ExistingFile);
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
    slam->add_flag("--auto-size", c.auto_size, "Size the map from the odometry's extent and the laser's reach");
    slam->add_flag("--skip-bad-lines", c.read.skip_bad_lines, "Skip malformed sweep lines with a warning");
    slam->add_option("--max-range-m", c.read.max_range_m, "CARMEN: readings at this range or beyond are no echo");
    slam->add_option("--scan-rate-hz", c.read.scan_rate_hz, "The laser's sweep rate, for the motion correction");
    slam->add_option("--no-echo-mm", c.read.distance_no_detection_mm, "Where a beam without echo puts free space");
    slam->add_flag("--quiet", c.quiet, "No progress display");
    slam->callback([&c] {
        if (c.auto_size && (c.settings.start_x_mm || c.settings.start_y_mm)) {
            throw CLI::ValidationError("--auto-size", "puts the start at the map's centre; drop --start-x/y-mm");
        }
    });
}

int run_slam(const SlamCommand& c) {
    const auto started = Clock::now();
    SweepLog log = read_log(c.log, c.read);
    const double reading_s = seconds_since(started);
    for (const std::string& warning : log.warnings) std::fprintf(stderr, "warning: %s\n", warning.c_str());
    if (log.sweeps.empty()) throw std::runtime_error(c.log + ": no sweep left to run on");
    const SlamSettings settings = c.auto_size ? auto_sized(log, c.settings) : c.settings;

    std::filesystem::create_directories(c.out);
    SlamLoop loop(log.laser, settings);
    std::vector<TimedPose> trajectory;
    std::vector<TimedPose> odometry;
    trajectory.reserve(log.sweeps.size());
    const Position start = start_pose(settings);
    size_t off_map = 0;
    Progress progress(log.sweeps.size(), stderr, c.quiet);
    const auto looping = Clock::now();
    for (const Sweep& sweep : log.sweeps) {
        const Position pose = loop.step(sweep);
        trajectory.push_back({sweep.timestamp_s, pose});
        // Raw odometry in the map's frame, for comparison.
        odometry.push_back({sweep.timestamp_s,
                            predict_pose(start, odometry_step(log.sweeps.front().odometry, sweep.odometry))});
        if (!loop.on_map(pose) && off_map++ == 0) {
            if (!c.quiet) std::fprintf(stderr, "\n");
            std::fprintf(stderr,
                         "warning: %s:%d: the robot has left the map at (%.0f, %.0f) mm; "
                         "use --auto-size or a larger --map-meters\n",
                         c.log.c_str(), sweep.line, pose.x_mm, pose.y_mm);
        }
        progress.update(trajectory.size());
    }
    progress.finish();
    const double loop_s = seconds_since(looping);

    const auto writing = Clock::now();
    write_map_files(c.out, loop.map());
    std::vector<Position> poses;
    for (const TimedPose& p : trajectory) poses.push_back(p.pose);
    write_map_png(c.out + "/map.png", loop.map(), poses);
    write_trajectory(c.out + "/trajectory.csv", trajectory);
    write_trajectory(c.out + "/odometry.csv", odometry);
    const double writing_s = seconds_since(writing);

    const StageTimes& t = loop.times();
    std::printf("sweeps       %zu", log.sweeps.size());
    if (log.skipped_lines > 0) std::printf(" (%d bad lines skipped)", log.skipped_lines);
    std::printf("\npoints       %lld\n", static_cast<long long>(loop.points()));
    if (off_map > 0) std::printf("off the map  %zu sweeps\n", off_map);
    std::printf("map          %d x %d pixels over %g m (%g mm a pixel)\n", settings.map_size_pixels,
                settings.map_size_pixels, settings.map_size_meters,
                (settings.map_size_meters * 1000.0) / settings.map_size_pixels);
    std::printf("speed        %.1f sweeps per second (%.2f s for the loop)\n", log.sweeps.size() / loop_s, loop_s);
    std::printf("time         read %.2f s | scan_update %.2f s | search %.2f s | map_update %.2f s | write %.2f s\n",
                reading_s, t.scan_update_s, t.search_s, t.map_update_s, writing_s);
    std::printf("outputs      %s/{map.pgm, map.yaml, map.png, trajectory.csv, odometry.csv}\n", c.out.c_str());
    return 0;
}

struct SimulateCommand {
    std::string world;
    double world_cell_mm = 50.0;
    std::string path;
    std::string out;
    std::string truth;
    SimulatorSettings settings;
};

void add_simulate(CLI::App& app, SimulateCommand& c) {
    CLI::App* sim = app.add_subcommand("simulate", "Simulate a robot touring a floor plan: a log and its truth");
    sim->add_option("--world", c.world, "Floor plan as a PGM image, dark pixels are walls (default: built in)")
        ->check(CLI::ExistingFile);
    sim->add_option("--world-cell-mm", c.world_cell_mm, "Millimetres per pixel of the --world image")
        ->capture_default_str();
    sim->add_option("--path", c.path, "Waypoints, CSV of x_mm,y_mm (needed with --world)")->check(CLI::ExistingFile);
    sim->add_option("--out", c.out, "The log to write (our plain format)")->required();
    sim->add_option("--truth", c.truth, "The true trajectory of the laser, CSV")->required();
    SimulatorSettings& s = c.settings;
    sim->add_option("--seed", s.seed, "Seed of the noise")->capture_default_str();
    sim->add_option("--beams", s.beams, "Laser beams per sweep")->capture_default_str();
    sim->add_option("--angle-degrees", s.angle_degrees, "Laser field of view")->capture_default_str();
    sim->add_option("--rate-hz", s.rate_hz, "Laser sweeps per second")->capture_default_str();
    sim->add_option("--range-mm", s.range_mm, "Laser range; farther is no echo")->capture_default_str();
    sim->add_option("--noise-mm", s.noise_mm, "Deviation of a reading")->capture_default_str();
    sim->add_option("--dropout", s.dropout, "Chance that a beam gives no echo")->capture_default_str();
    sim->add_option("--offset-mm", s.offset_mm, "Laser ahead of the robot base")->capture_default_str();
    sim->add_option("--log-every", s.log_every, "Log one sweep out of so many")->capture_default_str();
    sim->add_option("--speed-mm-per-s", s.speed_mm_per_s, "The robot's speed")->capture_default_str();
    sim->add_option("--turn-rate-degrees-per-s", s.turn_rate_degrees_per_s, "The robot's largest turn rate")
        ->capture_default_str();
    sim->add_option("--distance-scale-error", s.distance_scale_error, "Odometry: relative distance error")
        ->capture_default_str();
    sim->add_option("--turn-scale-error", s.turn_scale_error, "Odometry: relative turn error")->capture_default_str();
    sim->add_option("--heading-drift-degrees-per-m", s.heading_drift_degrees_per_m, "Odometry: heading drift")
        ->capture_default_str();
    sim->add_option("--distance-noise-mm-per-sqrt-m", s.distance_noise_mm_per_sqrt_m, "Odometry: distance noise")
        ->capture_default_str();
    sim->add_option("--heading-noise-degrees-per-sqrt-m", s.heading_noise_degrees_per_sqrt_m,
                    "Odometry: heading noise")
        ->capture_default_str();
}

int run_simulate(const SimulateCommand& c) {
    if (!c.world.empty() && c.path.empty()) throw std::invalid_argument("--world needs --path with its waypoints");
    const World world = c.world.empty() ? World::built_in() : World::from_pgm(c.world, c.world_cell_mm);
    const std::vector<Waypoint> path = c.path.empty() ? built_in_path() : read_path(c.path);
    const Simulation simulation = simulate(world, path, c.settings);
    std::ofstream out(c.out);
    write_plain_log(out, simulation.laser, simulation.sweeps);
    if (!out) throw std::runtime_error(c.out + ": cannot write the file");
    write_trajectory(c.truth, simulation.truth);
    std::printf("%zu sweeps over %.1f s written to %s, the truth to %s\n", simulation.sweeps.size(),
                simulation.sweeps.empty() ? 0.0 : simulation.sweeps.back().timestamp_s, c.out.c_str(),
                c.truth.c_str());
    return 0;
}

struct EvaluateCommand {
    std::string trajectory;
    std::string truth;
    EvaluateOptions options;
    bool no_align = false;
};

void add_evaluate(CLI::App& app, EvaluateCommand& c) {
    CLI::App* eval = app.add_subcommand("evaluate", "Absolute and relative error of a trajectory against the truth");
    eval->add_option("TRAJECTORY", c.trajectory, "The estimate, CSV timestamp_s,x_mm,y_mm,theta_degrees")
        ->required()
        ->check(CLI::ExistingFile);
    eval->add_option("TRUTH", c.truth, "The truth, same columns")->required()->check(CLI::ExistingFile);
    eval->add_option("--max-time-difference-s", c.options.max_time_difference_s,
                     "Poses further apart in time do not match")
        ->capture_default_str();
    eval->add_option("--rpe-delta", c.options.rpe_delta, "Relative error over so many poses")->capture_default_str();
    eval->add_flag("--no-align", c.no_align, "Take both in the same frame instead of aligning them");
}

int run_evaluate(EvaluateCommand c) {
    c.options.align = !c.no_align;
    const Evaluation e = evaluate(read_trajectory(c.trajectory), read_trajectory(c.truth), c.options);
    std::printf("matched poses     %zu of %zu (truth: %zu)\n", e.matched, e.estimate_poses, e.truth_poses);
    std::printf("ATE RMSE          %.1f mm\n", e.ate_rmse_mm);
    std::printf("ATE mean          %.1f mm\n", e.ate_mean_mm);
    std::printf("ATE max           %.1f mm\n", e.ate_max_mm);
    std::printf("RPE translation   %.1f mm RMSE over %d poses (%zu pairs)\n", e.rpe_translation_rmse_mm,
                c.options.rpe_delta, e.rpe_pairs);
    std::printf("RPE rotation      %.3f degrees RMSE\n", e.rpe_rotation_rmse_degrees);
    if (c.options.align) {
        std::printf("alignment         %.3f degrees, then (%.1f, %.1f) mm\n", e.align_theta_degrees, e.align_x_mm,
                    e.align_y_mm);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"tarnwick: 2D laser-scan SLAM from the command line"};
    app.require_subcommand(1);
    SlamCommand slam;
    SimulateCommand simulate_command;
    EvaluateCommand evaluate_command;
    add_slam(app, slam);
    add_simulate(app, simulate_command);
    add_evaluate(app, evaluate_command);
    CLI11_PARSE(app, argc, argv);
    try {
        if (app.got_subcommand("slam")) return run_slam(slam);
        if (app.got_subcommand("simulate")) return run_simulate(simulate_command);
        return run_evaluate(evaluate_command);
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "tarnwick: error: %s\n", error.what());
        return 1;
    }
}
