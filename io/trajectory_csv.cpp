/*
 * Converts trajectories between memory, where poses are in millimetres and degrees, and two text
 * forms: CSV with named columns, and blank-separated TUM in metres with a quaternion. The writers
 * taking a path hand an OutputSet's stream to the stream writers and commit once these return, so
 * an exception on the way skips the commit. The reader settles form and units on the first data
 * line and applies them to the rest. Both forms pass through append_in_order, which keeps
 * timestamps from decreasing.
 */
#include "io/trajectory_csv.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "core/exact_math.h"
#include "io/input_file.h"
#include "io/output_set.h"
#include "io/text_fields.h"
#include "io/text_lines.h"

namespace tarnwick {

namespace {


// How a column's numbers become millimetres or degrees.
struct Column {
    std::string name;
    // Factor from the file's unit to the one in memory: 1000 for metres, about 57.3 for radians.
    double scale;
};

bool starts_numeric(std::string_view field) {
    const char first = field.empty() ? '\0' : field.front();
    return (first >= '0' && first <= '9') || first == '-' || first == '+' || first == '.';
}

// The unit of a named column: "x_m" with stem "x" and units {{"mm", 1}, {"m", 1000}}.
Column column_unit(std::string_view name, std::initializer_list<std::string_view> stems,
                   std::initializer_list<std::pair<std::string_view, double>> units, const std::string& path) {
    for (const std::string_view stem : stems) {
        // The underscore must follow the stem directly, so "timestamp_s" does not match the stem
        // "time". The length test comes first and keeps the index inside the name.
        if (name.size() <= stem.size() + 1 || name.substr(0, stem.size()) != stem || name[stem.size()] != '_') continue;
        const std::string_view unit = name.substr(stem.size() + 1);
        for (const auto& [known, scale] : units) {
            // The name is copied because the view points into the line buffer, which the next read
            // overwrites.
            if (unit == known) return Column{std::string(name), scale};
        }
        // A matching stem with an unknown unit ends the search at once, as for "x_cm".
        throw InputError(path, 1, "the column '" + std::string(name) + "' has a unit this reader does not know");
    }
    throw InputError(path, 1, "the column '" + std::string(name) + "' is not the expected " +
                                  std::string(*stems.begin()) + " column (header: " + kTrajectoryHeader + ")");
}

std::vector<Column> header_columns(const std::vector<std::string_view>& names, const std::string& path) {
    if (names.size() < 4) {
        throw InputError(path, 1, "the header names " + std::to_string(names.size()) + " columns, needs 4 (" +
                                      kTrajectoryHeader + ")");
    }
    const double degrees_per_radian = 180.0 / exact::kPi;
    // Columns go by position: a header with y before x is refused, not reordered.
    return {column_unit(names[0], {"timestamp", "time"}, {{"s", 1.0}}, path),
            column_unit(names[1], {"x"}, {{"mm", 1.0}, {"m", 1000.0}}, path),
            column_unit(names[2], {"y"}, {{"mm", 1.0}, {"m", 1000.0}}, path),
            column_unit(names[3], {"theta", "yaw"},
                        {{"degrees", 1.0}, {"deg", 1.0}, {"rad", degrees_per_radian}, {"radians", degrees_per_radian}},
                        path)};
}

void append_in_order(std::vector<TimedPose>& trajectory, const TimedPose& pose, const std::string& path, int line) {
    // Equal timestamps pass; only a step back is refused.
    if (!trajectory.empty() && pose.timestamp_s < trajectory.back().timestamp_s) {
        throw InputError(path, line, "the timestamp goes back in time");
    }
    trajectory.push_back(pose);
}

// A scaled column; the product only when the unit differs, so millimetres
// and degrees read back bit for bit.
double scaled(double value, double scale) { return scale == 1.0 ? value : value * scale; }

}  // namespace

void write_trajectory(const std::string& path, const std::vector<TimedPose>& trajectory) {
    write_trajectory(path, trajectory, "", {});
}

void write_trajectory(const std::string& path, const std::vector<TimedPose>& trajectory,
                      const std::string& extra_names, const std::vector<std::string>& extra_columns) {
    OutputSet outputs;
    write_trajectory(outputs.add(path), trajectory, extra_names, extra_columns);
    outputs.commit();
}

void write_trajectory(std::ostream& out, const std::vector<TimedPose>& trajectory) {
    write_trajectory(out, trajectory, "", {});
}

void write_trajectory(std::ostream& out, const std::vector<TimedPose>& trajectory, const std::string& extra_names,
                      const std::vector<std::string>& extra_columns) {
    // The joining comma depends on the extra names, so without them the line is exactly
    // kTrajectoryHeader.
    out << kTrajectoryHeader << (extra_names.empty() ? "" : ",") << extra_names << '\n';
    // %.17g takes at most 24 characters for a double, so four of them, three commas and the
    // closing zero need 100.
    char line[128];
    for (size_t i = 0; i < trajectory.size(); ++i) {
        const TimedPose& p = trajectory[i];
        std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g,%.17g", p.timestamp_s, p.pose.x_mm, p.pose.y_mm,
                      p.pose.theta_degrees);
        out << line;
        // With fewer extra entries than poses, the later rows end after the heading, without a
        // comma.
        if (i < extra_columns.size()) out << ',' << extra_columns[i];
        out << '\n';
    }
}

void write_trajectory_tum(const std::string& path, const std::vector<TimedPose>& trajectory) {
    OutputSet outputs;
    write_trajectory_tum(outputs.add(path), trajectory);
    outputs.commit();
}

void write_trajectory_tum(std::ostream& out, const std::vector<TimedPose>& trajectory) {
    out << "# timestamp tx ty tz qx qy qz qw\n";
    char line[256];
    for (const TimedPose& p : trajectory) {
        // Half the heading in radians, since a rotation about z is the quaternion (0, 0,
        // sin(half), cos(half)): 90 degrees gives pi/4, and about 0.7071 for both.
        const double half = (exact::kPi * p.pose.theta_degrees) / 360.0;
        std::snprintf(line, sizeof line, "%.17g %.17g %.17g 0 0 0 %.17g %.17g\n", p.timestamp_s, p.pose.x_mm / 1000.0,
                      p.pose.y_mm / 1000.0, std::sin(half), std::cos(half));
        out << line;
    }
}

std::vector<TimedPose> read_trajectory(const std::string& path) {
    InputFile input(path);
    TextLines lines(input.stream(), input.name());
    std::vector<TimedPose> trajectory;
    // The layout used when no names are found; the scales of 1 leave the numbers as read.
    std::vector<Column> columns = {{"timestamp_s", 1.0}, {"x_mm", 1.0}, {"y_mm", 1.0}, {"theta_degrees", 1.0}};
    std::string text;
    bool tum = false;
    bool first = true;
    while (lines.next(text)) {
        const int line = lines.line();
        if (split_fields(text).empty() || text.front() == '#') continue;
        if (first) {
            first = false;
            tum = text.find(',') == std::string::npos && split_fields(text).size() == 8;
            if (!tum && line == 1 && !starts_numeric(split_commas(text)[0])) {
                columns = header_columns(split_commas(text), path);
                continue;
            }
        }
        if (tum) {
            const auto f = split_fields(text);
            if (f.size() != 8) {
                throw InputError(path, line, "a TUM pose needs 8 fields (timestamp tx ty tz qx qy qz qw), found " +
                                                 std::to_string(f.size()));
            }
            const double qz = parse_finite(f[6], "qz", path, line);
            const double qw = parse_finite(f[7], "qw", path, line);
            // Doubling undoes the half angle, and as atan2 depends on the ratio and signs, the
            // quaternion need not have unit length. The heading is not wrapped to one turn: qz
            // 0.7071 with qw -0.7071 gives 270 degrees.
            const double yaw = 2.0 * std::atan2(qz, qw);
            append_in_order(trajectory,
                            TimedPose{parse_finite(f[0], "timestamp", path, line),
                                      Position{parse_finite(f[1], "tx", path, line) * 1000.0,
                                               parse_finite(f[2], "ty", path, line) * 1000.0, exact::degrees(yaw)}},
                            path, line);
            continue;
        }
        const auto fields = split_commas(text);
        if (fields.size() < 4) {
            throw InputError(path, line, "a pose needs 4 columns (timestamp_s, x_mm, y_mm, theta_degrees), found " +
                                             std::to_string(fields.size()));
        }
        double values[4];
        for (size_t i = 0; i < 4; ++i) {
            // Passing the column's own name makes an error speak of "x_m" when the file's header
            // does.
            values[i] = scaled(parse_finite(fields[i], columns[i].name.c_str(), path, line), columns[i].scale);
        }
        append_in_order(trajectory, TimedPose{values[0], Position{values[1], values[2], values[3]}}, path, line);
    }
    if (trajectory.empty()) throw InputError(path, 0, "the file holds no pose");
    return trajectory;
}

}  // namespace tarnwick
