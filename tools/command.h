// The tool's commands. Each one adds its subcommand and options to the
// application and returns what runs it once the command line is parsed; a
// run returns the exit status or throws, and main reports the error. A
// conflict between options is found while parsing (a callback that throws
// CLI::ValidationError, or CLI11's needs/excludes), so that it is a usage
// error.
#ifndef TARNWICK_TOOLS_COMMAND_H
#define TARNWICK_TOOLS_COMMAND_H

#include <CLI/CLI.hpp>

#include <functional>

#include "slam/loop_closure.h"
#include "slam/slam_loop.h"

namespace tarnwick::tools {

// The tool's exit statuses (tools/README.md lists them for users).
enum ExitStatus {
    kSuccess = 0,     // done, or --help shown
    kFailure = 1,     // an input, a setting or an output the command could not work with
    kUsageError = 2,  // the command line itself: unknown or missing options, bad values, conflicts
};

struct Command {
    CLI::App* app;
    std::function<int()> run;
};

// An input file that exists, or "-" for standard input.
inline const CLI::Validator kInputFile(
    [](std::string& path) { return path == "-" ? std::string() : CLI::ExistingFile(path); }, "FILE or -",
    "INPUT");

Command add_slam_command(CLI::App& app);
// The options of `tarnwick slam` that set the front end's and the back
// end's settings, one for each line of their tables (slam/settings_table.h).
void add_slam_settings(CLI::App& slam, SlamSettings& settings, LoopClosureSettings& back_end);
Command add_simulate_command(CLI::App& app);
Command add_evaluate_command(CLI::App& app);
Command add_localize_command(CLI::App& app);

}  // namespace tarnwick::tools

#endif  // TARNWICK_TOOLS_COMMAND_H
