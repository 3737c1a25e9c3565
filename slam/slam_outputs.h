// The files of one SLAM run, written by `tarnwick slam` and by the
// library's front ends through this one function, so that their names,
// columns and rules cannot drift apart.
#ifndef TARNWICK_SLAM_SLAM_OUTPUTS_H
#define TARNWICK_SLAM_SLAM_OUTPUTS_H

#include <string>
#include <vector>

#include "core/brennic.h"
#include "io/map_files.h"
#include "io/trajectory_csv.h"
#include "slam/loop_closure.h"
#include "slam/slam_loop.h"

namespace tarnwick {

struct SlamRunOutputs {
    const Map& map;                              // the final map (drawn again after loop closure)
    bool classic;                                // the whole map and no score columns
    const std::vector<TimedPose>& trajectory;    // the final poses
    const std::vector<TimedPose>& sequential;    // the front end's poses
    const std::vector<SweepResult>& results;     // one per sweep: the score columns
    const std::vector<TimedPose>& odometry;      // the raw odometry in the map's frame
    const std::vector<LoopCandidate>* loops;     // nullptr: the run had no loop closure
};

// The files' names, in the order they are written: map.pgm, map.yaml,
// map.png, trajectory.csv, trajectory.tum, odometry.csv and, with loop
// closure, trajectory_sequential.csv and loops.csv.
std::vector<std::string> slam_output_names(bool loop_closure);

// The part of the map that the map files hold: the explored part with a
// margin of 10 pixels, or the whole map for the classic loop.
MapWindow slam_output_window(const Map& map, bool classic);

// Every file of the run in folder (created when missing), or none: the
// folder keeps an older run's complete set until this one's is complete,
// and loses the loop-closure files of an older run when this one has none.
// The map files hold slam_output_window (its origin in map.yaml). Throws std::runtime_error naming the
// file that could not be written.
void write_slam_outputs(const std::string& folder, const SlamRunOutputs& run);

// The odometry pose of a sweep in the map's frame: the start moved by the
// odometry's increment since the first sweep.
Position odometry_in_map(const Position& start, const Position& first_odometry, const Position& odometry);

}  // namespace tarnwick

#endif  // TARNWICK_SLAM_SLAM_OUTPUTS_H
