// A SLAM run as the library's front ends (Python, Octave, MATLAB) hold it:
// the loop with the history of its sweeps, loop closure as `tarnwick slam`
// runs it, the map sized as that command sizes it, and the files it writes.
// With the same log and settings, a session's files are the tool's byte for
// byte (the tests compare them), so a script and the command line agree.
#ifndef TARNWICK_SLAM_SLAM_SESSION_H
#define TARNWICK_SLAM_SLAM_SESSION_H

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/sweep_log.h"
#include "io/trajectory_csv.h"
#include "slam/loop_closure.h"
#include "slam/map_render.h"
#include "slam/slam_loop.h"

namespace tarnwick {

// How the map is sized for a log, as `tarnwick slam` chooses: --auto-size,
// --fixed-size, or by default from what the log explores (the classic loop
// and a given start keep the given map).
enum class MapSizing { explored, auto_size, fixed };

// The settings for running the log; throws std::invalid_argument for
// auto_size with a given start (the tool refuses that pair too).
SlamSettings sized_for_log(const SweepLog& log, const SlamSettings& settings, MapSizing sizing);

// step() after finish().
class SessionFinished : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

class SlamSession {
public:
    // loop_closure: the back end above the front end, as `tarnwick slam`
    // runs it unless --no-loop-closure (never for the classic loop).
    // back_end: the back end's own settings (slam/loop_closure.h).
    SlamSession(const Laser& laser, const SlamSettings& settings, bool loop_closure = true,
                const LoopClosureSettings& back_end = {});
    ~SlamSession();

    // One sweep through the loop; the pose and what the loop did are kept.
    // Throws SessionFinished once the run is finished.
    Position step(const Sweep& sweep);
    // The same, keeping the sweep without a copy where loop closure needs it.
    Position step(Sweep&& sweep);

    // With loop closure: optimises the last loops and draws the map again
    // from the optimised poses. Further calls do nothing; step() is refused.
    void finish();
    bool finished() const { return finished_; }
    bool closes_loops() const { return back_end_ != nullptr; }

    const SlamLoop& loop() const { return *loop_; }
    const SlamSettings& settings() const { return settings_; }
    // The back end's settings as given (kept without loop closure too).
    const LoopClosureSettings& back_end_settings() const { return back_end_settings_; }
    // The front end's poses, and the final ones: after finish() with loop
    // closure the optimised poses, else the front end's.
    const std::vector<TimedPose>& sequential_trajectory() const { return sequential_; }
    const std::vector<TimedPose>& trajectory() const { return optimised_.empty() ? sequential_ : optimised_; }
    const std::vector<SweepResult>& results() const { return results_; }
    // The raw odometry in the map's frame, from the start (odometry.csv).
    const std::vector<TimedPose>& odometry() const { return odometry_; }
    // The map: after finish() with loop closure, the one drawn again.
    const Map& map() const;
    // Loop candidates verified so far (none without loop closure).
    std::vector<LoopCandidate> loop_candidates() const;
    LoopClosureStats loop_stats() const;

    // finish(), then the files of `tarnwick slam` in folder, all of them or
    // none (slam/slam_outputs.h: map.pgm, map.yaml, map.png, trajectory.csv,
    // trajectory.tum, odometry.csv; with loop closure also
    // trajectory_sequential.csv and loops.csv).
    void write_outputs(const std::string& folder);

private:
    // step() but for keeping the sweep (loop closure draws the map again from it).
    Position advance(const Sweep& sweep);

    Laser laser_;
    SlamSettings settings_;
    LoopClosureSettings back_end_settings_;
    std::unique_ptr<SlamLoop> loop_;
    std::unique_ptr<LoopCloser> back_end_;
    std::unique_ptr<MapRender> render_;
    std::vector<Sweep> sweeps_;  // kept for drawing the map again (loop closure only)
    std::vector<bool> drawn_;
    std::vector<TimedPose> sequential_;
    std::vector<TimedPose> optimised_;
    std::vector<SweepResult> results_;
    std::vector<TimedPose> odometry_;
    Position first_odometry_{};
    bool finished_ = false;
};

}  // namespace tarnwick

#endif  // TARNWICK_SLAM_SLAM_SESSION_H
