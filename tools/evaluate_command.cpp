// tarnwick evaluate
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "io/evaluate.h"
#include "io/trajectory_csv.h"
#include "tools/command.h"

namespace tarnwick::tools {
namespace {

struct EvaluateCommand {
    std::string trajectory;
    std::string truth;
    EvaluateOptions options;
    bool no_align = false;
};

CLI::App* add_evaluate(CLI::App& app, EvaluateCommand& c) {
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
    return eval;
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

Command add_evaluate_command(CLI::App& app) {
    auto command = std::make_shared<EvaluateCommand>();
    CLI::App* sub = add_evaluate(app, *command);
    return {sub, [command] { return run_evaluate(*command); }};
}

}  // namespace tarnwick::tools
