// Trajectories as CSV: a header line "timestamp_s,x_mm,y_mm,theta_degrees"
// and one pose per line, every number with 17 significant digits so that it
// reads back as the same double.
#ifndef TARNWICK_IO_TRAJECTORY_CSV_H
#define TARNWICK_IO_TRAJECTORY_CSV_H

#include <string>
#include <vector>

#include "core/brennic.h"

namespace tarnwick {

struct TimedPose {
    double timestamp_s;
    Position pose;
};

inline constexpr const char* kTrajectoryHeader = "timestamp_s,x_mm,y_mm,theta_degrees";

void write_trajectory(const std::string& path, const std::vector<TimedPose>& trajectory);

// Reads a trajectory; a first line that does not start with a number is a
// header and skipped. Columns after the fourth are ignored. Throws
// InputError naming the file and line.
std::vector<TimedPose> read_trajectory(const std::string& path);

}  // namespace tarnwick

#endif  // TARNWICK_IO_TRAJECTORY_CSV_H
