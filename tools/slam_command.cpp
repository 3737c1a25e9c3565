// tarnwick slam
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "io/map_files.h"
#include "io/sweep_log.h"
#include "io/trajectory_csv.h"
#include "slam/slam_outputs.h"
#include "slam/settings_table.h"
#include "slam/slam_session.h"
#include "tools/progress.h"
#include "tools/command.h"

namespace tarnwick::tools {

// Declares the slam subcommand's options and carries out the run they describe. Each option is
// bound to a field of one SlamCommand, so parsing the command line fills that object and run_slam
// afterwards only reads it. The run goes from the log to a map size, feeds the sweeps one by one
// to a session, lets the session finish, writes the outputs and prints a summary on standard
// output. Warnings and progress go to standard error, and failures leave as exceptions rather than
// as a status.
void add_slam_settings(CLI::App& slam, SlamSettings& settings, LoopClosureSettings& back_end) {
    // The field's C++ type picks the form of the option at compile time. CLI11 keeps a reference
    // to the field and writes to it during parsing, so the settings objects must outlive the
    // parse.
    const auto add_setting = [&slam](const SettingName& name, auto& field) {
        using Field = std::decay_t<decltype(field)>;
        const std::string option = setting_option(name);
        if constexpr (std::is_same_v<Field, std::optional<double>>) {
            slam.add_option(option, field, name.help);  // no default: unset
        } else if constexpr (std::is_same_v<Field, bool>) {
            // A bare flag can only switch a setting on. The other booleans take a value, so one
            // that defaults to true can still be given as false.
            if (name.flag) {
                slam.add_flag(option, field, name.help);
            } else {
                slam.add_option(option, field, name.help)->capture_default_str();
            }
        } else {
            slam.add_option(option, field, name.help)->capture_default_str();
        }
    };
    for_each_slam_setting(settings, add_setting);
    // get_option throws when the name is unknown, so these two checks must come after the table
    // has been registered, and a renamed setting has to be renamed here too. Both ends of a range
    // are allowed: 0 threads passes, 0 pixels does not.
    slam.get_option("--threads")->check(CLI::Range(0, 1024));
    slam.get_option("--max-map-pixels")->check(CLI::Range(1, 46340));
    for_each_loop_closure_setting(back_end, add_setting);
}

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock never jumps when the system time is adjusted, so the difference cannot turn
// negative.
double seconds_since(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// The targets of the parsed options. They are bound by reference, so the object must stay at one
// address from registration until the run ends.
struct SlamCommand {
    std::string log;
    std::string out;
    SlamSettings settings;
    ReadOptions read;
    bool auto_size = false;
    bool fixed_size = false;
    bool quiet = false;
    bool no_loop_closure = false;
    LoopClosureSettings back_end;
};

CLI::App* add_slam(CLI::App& app, SlamCommand& c) {
    CLI::App* slam = app.add_subcommand("slam", "Run SLAM on a laser log: map.pgm, map.yaml, map.png, trajectory.csv (with loop closure also trajectory_sequential.csv, loops.csv)");
    slam->add_option("LOG", c.log, "The log: our plain format or CARMEN ('-': standard input)")
        ->required()
        ->check(kInputFile);
    slam->add_option("--out", c.out, "Directory for the outputs (created when missing)")->required();
    slam->add_flag("--auto-size", c.auto_size,
                   "Size the map from the odometry's extent around the start and the log's longest reading");
    // Giving both flags is a usage error, so run_slam never has to choose between them.
    slam->add_flag("--fixed-size", c.fixed_size, "Keep the map of --map-pixels and --map-meters as it is")
        ->excludes("--auto-size");
    slam->add_flag("--no-loop-closure", c.no_loop_closure,
                   "The sequential front end alone: no loop closure, no pose graph");
    add_slam_settings(*slam, c.settings, c.back_end);
    slam->add_flag("--skip-bad-lines", c.read.skip_bad_lines, "Skip malformed sweep lines with a warning");
    slam->add_option("--max-range-m", c.read.max_range_m, "CARMEN: readings at this range or beyond are no echo");
    slam->add_option("--scan-rate-hz", c.read.scan_rate_hz, "The laser's sweep rate, for the motion correction");
    slam->add_option("--no-echo-mm", c.read.distance_no_detection_mm, "Where a beam without echo puts free space");
    slam->add_flag("--quiet", c.quiet, "No progress display");
    // Runs once the subcommand's arguments are parsed, so the order of the options doesn't matter.
    // The exception is a ParseError, which main turns into the usage status.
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
    // The front() and back() calls below need at least one sweep.
    if (log.sweeps.empty()) throw std::runtime_error(c.log + ": no sweep left to run on");
    // With neither flag given, the sizing is explored.
    const MapSizing sizing = c.auto_size ? MapSizing::auto_size : c.fixed_size ? MapSizing::fixed : MapSizing::explored;
    const SlamSettings settings = sized_for_log(log, c.settings, sizing);

    const size_t sweep_count = log.sweeps.size();
    // Read before the loop, which moves the sweeps away. A log with a single sweep gives 0, and
    // the real time line is then left out.
    const double duration_s = log.sweeps.back().timestamp_s - log.sweeps.front().timestamp_s;
    SlamSession session(log.laser, settings, !c.no_loop_closure, c.back_end);
    size_t off_map = 0;
    Progress progress(log.sweeps.size(), stderr, c.quiet);
    const auto looping = Clock::now();
    // Each sweep moves into the session, which keeps it for loop closure.
    for (Sweep& sweep : log.sweeps) {
        // Copied first because the sweep is moved from in step(), while the error and the warning
        // below still need its line.
        const int line = sweep.line;
        Position pose;
        try {
            pose = session.step(std::move(sweep));
        } catch (const std::invalid_argument& error) {
            // Adds the file and line of the sweep that the session refused, and ends the run.
            throw InputError(log.file, line, error.what());
        }
        // The counter rises only for poses off the map, and the warning appears only when it was
        // still 0: three such sweeps give one warning and a count of 3.
        if (!session.loop().on_map(pose) && off_map++ == 0) {
            // Leaves the progress bar's line, so the warning doesn't run into it; a quiet run has
            // no bar.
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
    // Taken after session.finish(), so the speed below includes the final redraw of the map.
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
        if (settings.weak_probe_mm > 0.0) {
            std::printf("weak axis    %lld sweeps moved along it to the odometry prediction\n",
                        static_cast<long long>(loop.counts().held_along_weak));
        }
    }
    std::printf("no echo      free space up to %g m\n", log.laser.distance_no_detection_mm / 1000.0);
    // Memory is counted as two bytes a pixel: 2048 pixels a side give 2 * 2048 * 2048 / 1e6,
    // printed as 8 MB. The leading 2.0 keeps the product in floating point, where a large side
    // can't overflow an integer.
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
        if (session.back_end_settings().weak_probe_mm > 0.0) {
            std::printf("weak axis    %d keyframe motions held along it by the odometry too\n", b.weak_edges);
        }
        if (!b.seconds_per_1000_sweeps.empty()) {
            std::printf("back end     ms per 1000 sweeps:");
            for (const double seconds : b.seconds_per_1000_sweeps) std::printf(" %.0f", 1000.0 * seconds);
            std::printf("\n");
        }
    }
    if (duration_s > 0.0) {
        // Writing time is left out: a 600 s log read in 1 s and looped in 5 s prints 100.0.
        std::printf("real time    %.1f times faster than the log's %.0f s\n", duration_s / (reading_s + loop_s),
                    duration_s);
    }
    std::string names;
    for (const std::string& name : slam_output_names(session.closes_loops())) names += (names.empty() ? "" : ", ") + name;
    std::printf("outputs      %s/{%s}\n", c.out.c_str(), names.c_str());
    return 0;
}

}  // namespace

// The options hold references into the SlamCommand, and this function returns before the parse.
// The returned closure shares ownership, so the Command must be kept until parsing and running are
// over.
Command add_slam_command(CLI::App& app) {
    auto command = std::make_shared<SlamCommand>();
    CLI::App* sub = add_slam(app, *command);
    return {sub, [command] { return run_slam(*command); }};
}

}  // namespace tarnwick::tools
