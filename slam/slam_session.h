// A SLAM run as the library's front ends (Python, Octave, MATLAB) hold it:
// the loop with the history of its sweeps, the map sized as `tarnwick slam`
// sizes it, and the files that command writes. With the same log and
// settings, a session's files are the tool's byte for byte (the tests
// compare them), so a script and the command line agree.
#ifndef TARNWICK_SLAM_SLAM_SESSION_H
#define TARNWICK_SLAM_SLAM_SESSION_H

#include <string>
#include <vector>

#include "io/sweep_log.h"
#include "io/trajectory_csv.h"
#include "slam/slam_loop.h"

namespace tarnwick {

// How the map is sized for a log, as `tarnwick slam` chooses: --auto-size,
// --fixed-size, or by default from what the log explores (the classic loop
// and a given start keep the given map).
enum class MapSizing { explored, auto_size, fixed };

// The settings for running the log; throws std::invalid_argument for
// auto_size with a given start (the tool refuses that pair too).
SlamSettings sized_for_log(const SweepLog& log, const SlamSettings& settings, MapSizing sizing);

class SlamSession {
public:
    SlamSession(const Laser& laser, const SlamSettings& settings);

    // One sweep through the loop; the pose and what the loop did are kept.
    Position step(const Sweep& sweep);

    const SlamLoop& loop() const { return loop_; }
    const SlamSettings& settings() const { return settings_; }
    const std::vector<TimedPose>& trajectory() const { return trajectory_; }
    const std::vector<SweepResult>& results() const { return results_; }

    // map.pgm, map.yaml, map.png, trajectory.csv and trajectory.tum in
    // folder (created when missing), as `tarnwick slam` writes them: the
    // explored window of the map and the per-sweep scores, or for the
    // classic loop the whole map and four columns.
    void write_outputs(const std::string& folder) const;

private:
    SlamSettings settings_;
    SlamLoop loop_;
    std::vector<TimedPose> trajectory_;
    std::vector<SweepResult> results_;
};

}  // namespace tarnwick

#endif  // TARNWICK_SLAM_SLAM_SESSION_H
