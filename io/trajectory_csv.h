// Trajectories as CSV: a header line "timestamp_s,x_mm,y_mm,theta_degrees"
// and one pose per line, every number with 17 significant digits so that it
// reads back as the same double.
#ifndef TARNWICK_IO_TRAJECTORY_CSV_H
#define TARNWICK_IO_TRAJECTORY_CSV_H

#include <ostream>
#include <string>
#include <vector>

#include "core/brennic.h"

namespace tarnwick {

struct TimedPose {
    double timestamp_s;
    Position pose;
};

inline constexpr const char* kTrajectoryHeader = "timestamp_s,x_mm,y_mm,theta_degrees";

// The writers taking a path write the file complete or not at all (an
// OutputSet of its own); the others put the text into the stream.
void write_trajectory(const std::string& path, const std::vector<TimedPose>& trajectory);
void write_trajectory(std::ostream& out, const std::vector<TimedPose>& trajectory);

// The same with more columns per pose: their names (comma-separated, after
// kTrajectoryHeader's) and per pose their text.
void write_trajectory(const std::string& path, const std::vector<TimedPose>& trajectory,
                      const std::string& extra_names, const std::vector<std::string>& extra_columns);
void write_trajectory(std::ostream& out, const std::vector<TimedPose>& trajectory,
                      const std::string& extra_names, const std::vector<std::string>& extra_columns);

// Reads a trajectory. A CSV's first line, when it does not start with a
// number, names the columns: timestamp_s, then x and y in _mm or _m, then
// theta (or yaw) in _degrees or _rad; any other unit is refused, so a file
// in metres is never read as millimetres. Without that line the columns are
// kTrajectoryHeader's. Columns after the fourth are ignored. A file whose
// lines are blank-separated is read as TUM (timestamp tx ty tz qx qy qz qw,
// metres; the heading from the rotation about z). "-" reads standard input.
// Throws InputError naming the file and line.
std::vector<TimedPose> read_trajectory(const std::string& path);

// Writes the TUM format: "timestamp tx ty tz qx qy qz qw" in metres, with
// the heading as a rotation about z.
void write_trajectory_tum(const std::string& path, const std::vector<TimedPose>& trajectory);
void write_trajectory_tum(std::ostream& out, const std::vector<TimedPose>& trajectory);

}  // namespace tarnwick

#endif  // TARNWICK_IO_TRAJECTORY_CSV_H
