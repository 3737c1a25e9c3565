// tarnwick: SLAM on laser logs from the command line.
//   tarnwick slam LOG --out DIR [options]        map and trajectory from a log
//   tarnwick simulate --out LOG --truth CSV      a log from a simulated robot
//   tarnwick evaluate TRAJECTORY TRUTH           the trajectory's error
//   tarnwick localize --map MAP.yaml LOG ...     the robot's track on a fixed map
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "io/output_set.h"
#include "tools/command.h"
#include "tools/version.h"

namespace {

// Results printed to a full disk or a closed pipe are lost: a failure.
int finish_standard_output(int status) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "tarnwick: error: standard output: cannot write the results (%s)\n",
                     std::strerror(errno));
        return 1;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarnwick::tools;
    CLI::App app{"tarnwick: 2D laser-scan SLAM from the command line", "tarnwick"};
    app.set_version_flag("--version", "tarnwick " TARNWICK_VERSION);
    app.require_subcommand(1);
    const std::vector<Command> commands = {add_slam_command(app), add_simulate_command(app),
                                           add_evaluate_command(app), add_localize_command(app)};
    CLI11_PARSE(app, argc, argv);
    tarnwick::remove_partial_outputs_on_signal();
    try {
        for (const Command& command : commands) {
            if (command.app->parsed()) return finish_standard_output(command.run());
        }
        return 1;  // require_subcommand makes this unreachable
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "tarnwick: error: %s\n", error.what());
        return 1;
    }
}
