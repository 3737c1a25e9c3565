// tarnwick: SLAM on laser logs from the command line.
//   tarnwick slam LOG --out DIR [options]        map and trajectory from a log
//   tarnwick simulate --out LOG --truth CSV      a log from a simulated robot
//   tarnwick evaluate TRAJECTORY TRUTH           the trajectory's error
//   tarnwick localize --map MAP.yaml LOG ...     the robot's track on a fixed map
// Exit status: 0 success (and --help), 1 failure, 2 usage error.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "io/output_set.h"
#include "tools/command.h"
#include "tools/version.h"

namespace {

// Every error leaves on stderr with the same prefix, after what was printed.
void report_error(const char* message) {
    std::fflush(stdout);
    std::fprintf(stderr, "tarnwick: error: %s\n", message);
}

// Results printed to a full disk or a closed pipe are lost: a failure.
int finish_standard_output(int status) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const std::string message =
            std::string("standard output: cannot write the results (") + std::strerror(errno) + ")";
        report_error(message.c_str());
        return tarnwick::tools::kFailure;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarnwick::tools;
    CLI::App app{"tarnwick: 2D laser-scan SLAM from the command line", "tarnwick"};
    app.set_version_flag("--version", "tarnwick " TARNWICK_VERSION);
    app.require_subcommand(1);
    app.footer("Exit status: 0 success, 1 failure, 2 usage error.");
    const std::vector<Command> commands = {add_slam_command(app), add_simulate_command(app),
                                           add_evaluate_command(app), add_localize_command(app)};
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // --help (and --version) arrive as parse "errors" whose exit code is 0.
        if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            app.exit(error);
            return kSuccess;
        }
        report_error(error.what());
        std::fprintf(stderr, "Run with --help for more information.\n");
        return kUsageError;
    }
    tarnwick::remove_partial_outputs_on_signal();
    try {
        for (const Command& command : commands) {
            if (command.app->parsed()) return finish_standard_output(command.run());
        }
        return kFailure;  // require_subcommand makes this unreachable
    } catch (const std::exception& error) {
        report_error(error.what());
        return kFailure;
    }
}
