// tarnwick simulate
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/output_set.h"
#include "io/plain_log.h"
#include "io/trajectory_csv.h"
#include "sim/simulator.h"
#include "tools/command.h"

namespace tarnwick::tools {
namespace {

// Simulates a robot's tour of a floor plan and writes a sweep log together with the true
// trajectory. Parsing fills a SimulateCommand and checks ranges and option conflicts, so that
// run_simulate starts from values that passed. The run chooses the world and the path, simulates,
// and proves the log readable in memory before it creates outputs. Both files are then committed
// as one set.
struct SimulateCommand {
    std::string world;
    double world_cell_mm = 50.0;
    std::string path;
    std::string out;
    std::string truth;
    SimulatorSettings settings;
};

// A number from lowest to highest (NaN is not in any range).
CLI::Validator within(double lowest, double highest) {
    // CLI11 takes an empty string as a pass and other text as the error message. The bounds are
    // captured by value because the validator is used long after this call has returned.
    return CLI::Validator(
        [=](std::string& text) {
            double value = 0.0;
            // Comparisons with NaN are false, so the negated form rejects it; testing value <
            // lowest || value > highest would let it through. Both ends are allowed: within(0.0,
            // 1.0) takes 0 and 1 but not 1.5.
            if (!CLI::detail::lexical_cast(text, value) || !(value >= lowest && value <= highest)) {
                return "must be a number from " + CLI::detail::to_string(lowest) + " to " +
                       CLI::detail::to_string(highest);
            }
            return std::string();
        },
        "[" + CLI::detail::to_string(lowest) + ", " + CLI::detail::to_string(highest) + "]");
}

// Works for outputs that do not exist yet, since weakly_canonical resolves the existing part of a
// path and tidies the rest. The paths are made absolute first because a relative one that starts
// with a missing name could stay relative: log.csv and ./log.csv would then look different.
bool same_file(const std::string& a, const std::string& b) {
    std::error_code ignored;
    namespace fs = std::filesystem;
    return fs::weakly_canonical(fs::absolute(a), ignored) == fs::weakly_canonical(fs::absolute(b), ignored);
}

CLI::App* add_simulate(CLI::App& app, SimulateCommand& c) {
    CLI::App* sim = app.add_subcommand("simulate", "Simulate a robot touring a floor plan: a log and its truth");
    CLI::Option* world =
        sim->add_option("--world", c.world, "Floor plan as a PGM image, dark pixels are walls (default: built in)")
            ->check(CLI::ExistingFile);
    sim->add_option("--world-cell-mm", c.world_cell_mm, "Millimetres per pixel of the --world image")
        ->check(within(World::kMinCellMm, World::kMaxCellMm))
        ->capture_default_str();
    CLI::Option* path = sim->add_option("--path", c.path, "Waypoints, CSV of x_mm,y_mm (needed with --world)")
                            ->check(CLI::ExistingFile);
    // The need goes one way: --path without --world is accepted and tours the built-in world.
    world->needs(path);  // the built-in tour would run through walls of another world
    sim->add_option("--out", c.out, "The log to write (our plain format)")->required();
    sim->add_option("--truth", c.truth, "The true trajectory of the laser, CSV")->required();
    SimulatorSettings& s = c.settings;
    sim->add_option("--seed", s.seed, "Seed of the noise")->capture_default_str();
    sim->add_option("--beams", s.beams, "Laser beams per sweep")->check(CLI::Range(3, 100000))->capture_default_str();
    sim->add_option("--angle-degrees", s.angle_degrees, "Laser field of view")->check(within(1e-6, 360.0))->capture_default_str();
    sim->add_option("--rate-hz", s.rate_hz, "Laser sweeps per second")->check(within(1.0, 1000.0))->capture_default_str();
    sim->add_option("--range-mm", s.range_mm, "Laser range; farther is no echo")->check(within(1.0, 999999999.0))->capture_default_str();
    sim->add_option("--noise-mm", s.noise_mm, "Deviation of a reading (at most the range)")->check(within(0.0, 999999999.0))->capture_default_str();
    sim->add_option("--dropout", s.dropout, "Chance that a beam gives no echo")->check(within(0.0, 1.0))->capture_default_str();
    sim->add_option("--offset-mm", s.offset_mm, "Laser ahead of the robot base")->check(within(-1e6, 1e6))->capture_default_str();
    sim->add_option("--log-every", s.log_every, "Log one sweep out of so many")->check(CLI::Range(1, 1000000))->capture_default_str();
    sim->add_option("--speed-mm-per-s", s.speed_mm_per_s, "The robot's speed")->check(within(1e-3, 1e6))->capture_default_str();
    sim->add_option("--turn-rate-degrees-per-s", s.turn_rate_degrees_per_s, "The robot's largest turn rate")
        ->check(within(1e-3, 36000.0))
        ->capture_default_str();
    sim->add_option("--distance-scale-error", s.distance_scale_error, "Odometry: relative distance error")
        ->check(within(-0.9, 0.9))
        ->capture_default_str();
    sim->add_option("--turn-scale-error", s.turn_scale_error, "Odometry: relative turn error")->check(within(-0.9, 0.9))->capture_default_str();
    sim->add_option("--heading-drift-degrees-per-m", s.heading_drift_degrees_per_m, "Odometry: heading drift")
        ->check(within(-360.0, 360.0))
        ->capture_default_str();
    sim->add_option("--distance-noise-mm-per-sqrt-m", s.distance_noise_mm_per_sqrt_m, "Odometry: distance noise")
        ->check(within(0.0, 1000.0))
        ->capture_default_str();
    sim->add_option("--heading-noise-degrees-per-sqrt-m", s.heading_noise_degrees_per_sqrt_m,
                    "Odometry: heading noise")
        ->check(within(0.0, 360.0))
        ->capture_default_str();
    // Checked when both names are known, whichever came first on the command line. Two outputs
    // under one name would leave a single file in place of the log and its truth.
    sim->callback([&c] {
        if (same_file(c.out, c.truth)) throw CLI::ValidationError("--truth", "is the same file as --out");
    });
    return sim;
}

int run_simulate(const SimulateCommand& c) {
    // An empty name means the option was not given. The cell size matters only for an image; the
    // built-in world does not take it.
    const World world = c.world.empty() ? World::built_in() : World::from_pgm(c.world, c.world_cell_mm);
    // The built-in tour is reached only with the built-in world, because the parser demands a path
    // with an image.
    const std::vector<Waypoint> path = c.path.empty() ? built_in_path() : read_path(c.path);
    const Simulation simulation = simulate(world, path, c.settings);
    // The log as written must be one that slam reads: read it back first.
    std::ostringstream log;
    // The log is kept as text, so what is read back below is the same text that later goes to the
    // file.
    write_plain_log(log, simulation.laser, simulation.sweeps);
    std::istringstream written(log.str());
    try {
        // The parsed result is dropped; all that counts is whether reading throws. Default read
        // options are used, so the log has to be readable without special settings.
        read_plain_log(written, c.out, ReadOptions{});
    } catch (const InputError& error) {
        throw std::invalid_argument(std::string("these settings give a log that cannot be read back: ") +
                                    error.what());
    }
    // The log and its truth together, or neither.
    OutputSet outputs;
    outputs.add(c.out) << log.str();
    // If this throws, commit is not reached, although the log has already been handed to the set.
    write_trajectory(outputs.add(c.truth), simulation.truth);
    outputs.commit();
    // The duration is the last sweep's timestamp. The test for an empty list is needed because
    // back() on an empty vector is undefined.
    std::printf("%zu sweeps over %.1f s written to %s, the truth to %s\n", simulation.sweeps.size(),
                simulation.sweeps.empty() ? 0.0 : simulation.sweeps.back().timestamp_s, c.out.c_str(),
                c.truth.c_str());
    return 0;
}

}  // namespace

// The options are bound to this one object and the closure shares it, so the values parsed later
// are the ones the run sees.
Command add_simulate_command(CLI::App& app) {
    auto command = std::make_shared<SimulateCommand>();
    CLI::App* sub = add_simulate(app, *command);
    return {sub, [command] { return run_simulate(*command); }};
}

}  // namespace tarnwick::tools
