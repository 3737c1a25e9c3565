// The localisation's trajectory as CSV: the trajectory columns that every
// reader of trajectories takes (timestamp_s, x_mm, y_mm, theta_degrees, in
// the map files' world frame), then the match of each sweep: the core's
// distance, the match from 0 to 1, the share of obstacle points on
// obstacles, the state and the hypotheses followed.
#ifndef TARNWICK_SLAM_LOCALIZATION_CSV_H
#define TARNWICK_SLAM_LOCALIZATION_CSV_H

#include <ostream>
#include <string>
#include <vector>

#include "slam/localizer.h"

namespace tarnwick {

struct LocalizedRow {
    double timestamp_s;
    LocalizedSweep sweep;  // its pose in the world frame
};

inline constexpr const char* kLocalizationHeader =
    "timestamp_s,x_mm,y_mm,theta_degrees,distance,match,hits,state,hypotheses";

// Throws std::runtime_error when the file cannot be written.
// The path's version writes the file complete or not at all.
void write_localization(const std::string& path, const std::vector<LocalizedRow>& rows);
void write_localization(std::ostream& out, const std::vector<LocalizedRow>& rows);

}  // namespace tarnwick

#endif  // TARNWICK_SLAM_LOCALIZATION_CSV_H
