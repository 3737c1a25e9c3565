// tarnwick evaluate
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "io/evaluate.h"
#include "io/relations.h"
#include "io/trajectory_csv.h"
#include "tools/command.h"

namespace tarnwick::tools {
namespace {

// Compares an estimated trajectory with a truth, or with relations between pairs of times, and
// prints the errors to standard output. Parsing writes the options straight into one
// EvaluateCommand, which the returned closure reads later, so registration, parsing and the run
// must come in that order. The run takes one of two paths, depending on whether a relations file
// was given, and unusable data ends either path with an exception.
struct EvaluateCommand {
    std::string trajectory;
    std::string truth;
    EvaluateOptions options;
    bool no_align = false;
    std::string relations;
    double laser_offset_m = 0.0;
};

CLI::App* add_evaluate(CLI::App& app, EvaluateCommand& c) {
    CLI::App* eval = app.add_subcommand("evaluate", "Absolute and relative error of a trajectory against the truth");
    eval->add_option("TRAJECTORY", c.trajectory, "The estimate, CSV timestamp_s,x_mm,y_mm,theta_degrees")
        ->required()
        ->check(kInputFile);
    auto* truth = eval->add_option("TRUTH", c.truth, "The truth, same columns")->check(kInputFile);
    auto* relations = eval->add_option("--relations", c.relations,
                                       "Benchmark relations 't1 t2 x y z roll pitch yaw' (m, rad) instead of a truth")
                          ->check(kInputFile);
    // CLI11 makes an exclusion mutual, so giving both is an error in either order. Giving neither
    // is left to the callback below.
    truth->excludes(relations);
    eval->add_option("--laser-offset-m", c.laser_offset_m,
                     "Relations: the estimate is the laser's pose this far ahead of the robot")
        ->capture_default_str();
    // Captures the option pointers by value: the locals are gone when parsing runs this, but the
    // subcommand still owns the options.
    eval->callback([truth, relations] {
        if (truth->count() == 0 && relations->count() == 0) {
            throw CLI::RequiredError("TRUTH or --relations");
        }
    });
    eval->add_option("--max-time-difference-s", c.options.max_time_difference_s,
                     "Poses further apart in time do not match")
        ->capture_default_str();
    eval->add_option("--rpe-delta", c.options.rpe_delta, "Relative error over so many poses")->capture_default_str();
    eval->add_flag("--no-align", c.no_align, "Take both in the same frame instead of aligning them");
    return eval;
}

// The test also catches NaN. An error of 1e200 squares to 1e400, past the largest double of about
// 1.8e308. A throw here stops the report part way, with the earlier lines already printed.
void print_stats(const char* name, const ErrorStats& s, const char* unit) {
    // Coordinates near the limits of a double overflow in the squares.
    if (!std::isfinite(s.mean) || !std::isfinite(s.std)) {
        throw std::invalid_argument(std::string(name) + ": the errors are not finite: the coordinates are too large");
    }
    std::printf("%-24s %.6f +- %.6f %s\n", name, s.mean, s.std, unit);
}

int run_relations(const EvaluateCommand& c) {
    const auto estimate = read_trajectory(c.trajectory);
    const auto relations = read_relations(c.relations);
    RelationsOptions options;
    options.laser_offset_m = c.laser_offset_m;
    options.max_time_difference_s = c.options.max_time_difference_s;
    const struct {
        const char* name;
        double min_s, max_s;
    } groups[] = {{"all", 0.0, 1e300}, {"short (< 10 s)", 0.0, 10.0}, {"long (>= 10 s)", 10.0, 1e300}};
    for (const auto& g : groups) {
        options.min_span_s = g.min_s;
        options.max_span_s = g.max_s;
        const RelationsResult r = evaluate_relations(estimate, relations, options);
        std::printf("relations %-16s %zu of %zu matched\n", g.name, r.matched, r.relations);
        // Without a match there are no errors to average, so the group ends at its count line and
        // the next one still gets its turn.
        if (r.matched == 0) continue;
        print_stats("  translation", r.translation_m, "m");
        print_stats("  translation squared", r.translation_squared_m2, "m^2");
        print_stats("  rotation", r.rotation_degrees, "deg");
        print_stats("  rotation squared", r.rotation_squared_degrees2, "deg^2");
    }
    // The loop leaves options at the last group's 10 to 1e300 s, so a copy gets the full span
    // back. With the leftover bounds, a trajectory that matches only relations of a few seconds
    // would be reported as matching none.
    const RelationsResult all = evaluate_relations(estimate, relations, [&] {
        RelationsOptions o = options;
        o.min_span_s = 0.0;
        o.max_span_s = 1e300;
        return o;
    }());
    if (all.matched == 0) throw std::runtime_error(c.relations + ": no relation matches the trajectory in time");
    return 0;
}

int run_evaluate(EvaluateCommand c) {
    if (!c.relations.empty()) return run_relations(c);
    // Changes only this function's own copy of the command. The relations path has returned by now
    // and passes no alignment setting on.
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

// The command lives on the heap because the options refer to its fields after this function
// returns. The closure's shared pointer keeps it alive through parsing and the run.
Command add_evaluate_command(CLI::App& app) {
    auto command = std::make_shared<EvaluateCommand>();
    CLI::App* sub = add_evaluate(app, *command);
    return {sub, [command] { return run_evaluate(*command); }};
}

}  // namespace tarnwick::tools
