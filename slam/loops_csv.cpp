/*
 * Turns verified loop candidates into CSV text, a header and then one line each in the order
 * given. The path overload opens its output through an OutputSet and passes the stream to the
 * other overload, which does the formatting.
 */
#include "slam/loops_csv.h"

#include <cstdio>

#include "core/exact_math.h"
#include "io/output_set.h"

namespace tarnwick {

void write_loops(const std::string& path, const std::vector<LoopCandidate>& candidates) {
    OutputSet outputs;
    write_loops(outputs.add(path), candidates);
    // Reached only if the writing above did not throw, so an exception leaves the output
    // uncommitted.
    outputs.commit();
}

void write_loops(std::ostream& out, const std::vector<LoopCandidate>& candidates) {
    constexpr double kDegreesPerRadian = 180.0 / exact::kPi;
    out << kLoopsHeader << '\n';
    char line[512];
    for (const LoopCandidate& c : candidates) {
        // A window of 0.4 m is written as 400.0.
        std::snprintf(line, sizeof line, "%d,%d,%.6f,%.6f,%.1f,%.4f,%.4f,%.4f,%.1f,%.1f,%.3f,%.1f,%.1f,%.3f,%s\n", c.query_keyframe,
                      c.target_keyframe, c.query_time_s, c.target_time_s, c.window_m * 1000.0, c.score, c.runner_up, c.conflict,
                      c.measured.x * 1000.0, c.measured.y * 1000.0, c.measured.theta * kDegreesPerRadian,
                      c.correction.x * 1000.0, c.correction.y * 1000.0, c.correction.theta * kDegreesPerRadian,
                      c.status.c_str());
        out << line;
    }
}

}  // namespace tarnwick
