#include "io/trajectory_csv.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "io/text_fields.h"

namespace tarnwick {

void write_trajectory(const std::string& path, const std::vector<TimedPose>& trajectory) {
    std::ofstream out(path);
    out << kTrajectoryHeader << '\n';
    char line[128];
    for (const TimedPose& p : trajectory) {
        std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g,%.17g\n", p.timestamp_s, p.pose.x_mm, p.pose.y_mm,
                      p.pose.theta_degrees);
        out << line;
    }
    if (!out) throw std::runtime_error(path + ": cannot write the file");
}

std::vector<TimedPose> read_trajectory(const std::string& path) {
    std::vector<TimedPose> trajectory;
    for_each_csv_row(path, [&](const std::vector<std::string_view>& fields, int line) {
        if (fields.size() < 4) {
            throw InputError(path, line, "a pose needs 4 columns (timestamp_s, x_mm, y_mm, theta_degrees), found " +
                                             std::to_string(fields.size()));
        }
        TimedPose pose{parse_finite(fields[0], "timestamp", path, line),
                       Position{parse_finite(fields[1], "x_mm", path, line), parse_finite(fields[2], "y_mm", path, line),
                                parse_finite(fields[3], "theta_degrees", path, line)}};
        if (!trajectory.empty() && pose.timestamp_s < trajectory.back().timestamp_s) {
            throw InputError(path, line, "the timestamp goes back in time");
        }
        trajectory.push_back(pose);
    });
    if (trajectory.empty()) throw InputError(path, 0, "the file holds no pose");
    return trajectory;
}

}  // namespace tarnwick
