// loops.csv: every loop candidate the back end verified, accepted or not,
// one line each with the keyframes and their times, the search window, the
// match's score, the runner-up's score, the share of points that
// contradict the submap's free space, the query keyframe's pose in the
// target's frame by the match and the correction that implies against the
// graph's prediction (mm, degrees), and the verdict.
#ifndef TARNWICK_SLAM_LOOPS_CSV_H
#define TARNWICK_SLAM_LOOPS_CSV_H

#include <ostream>
#include <string>
#include <vector>

#include "slam/loop_closure.h"

namespace tarnwick {

inline constexpr const char* kLoopsHeader =
    "query_keyframe,target_keyframe,query_time_s,target_time_s,window_mm,score,runner_up_score,conflict,"
    "measured_x_mm,measured_y_mm,measured_theta_degrees,correction_x_mm,correction_y_mm,correction_theta_degrees,"
    "status";

// The path's version writes the file complete or not at all.
void write_loops(const std::string& path, const std::vector<LoopCandidate>& candidates);
void write_loops(std::ostream& out, const std::vector<LoopCandidate>& candidates);

}  // namespace tarnwick

#endif  // TARNWICK_SLAM_LOOPS_CSV_H
