// tarnwick: SLAM on laser logs from the command line.
//   tarnwick slam LOG --out DIR [options]        map and trajectory from a log
//   tarnwick simulate --out LOG --truth CSV      a log from a simulated robot
//   tarnwick evaluate TRAJECTORY TRUTH           the trajectory's error
//   tarnwick localize --map MAP.yaml LOG ...     the robot's track on a fixed map
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <vector>

#include "tools/command.h"

int main(int argc, char** argv) {
    using namespace tarnwick::tools;
    CLI::App app{"tarnwick: 2D laser-scan SLAM from the command line"};
    app.require_subcommand(1);
    const std::vector<Command> commands = {add_slam_command(app), add_simulate_command(app),
                                           add_evaluate_command(app), add_localize_command(app)};
    CLI11_PARSE(app, argc, argv);
    try {
        for (const Command& command : commands) {
            if (command.app->parsed()) return command.run();
        }
        return 1;  // require_subcommand makes this unreachable
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "tarnwick: error: %s\n", error.what());
        return 1;
    }
}
