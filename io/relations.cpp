/*
 * Scores an estimated trajectory against known relative motions between pairs of times. For a
 * relation within the span limits, evaluate_relations() looks up the robot's pose at both times,
 * forms the estimated motion between them and compares it with the relation's own. Only relative
 * motions are compared, so the two sides need no common world frame. The estimate must be sorted
 * by timestamp.
 */
#include "io/relations.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/exact_math.h"
#include "io/angles.h"
#include "io/input_file.h"
#include "io/text_fields.h"
#include "io/text_lines.h"

namespace tarnwick {

namespace {

struct Pose2 {
    double x, y, theta;  // metres, radians
};

// b seen from a.
Pose2 between(const Pose2& a, const Pose2& b) {
    const double c = std::cos(a.theta), s = std::sin(a.theta);
    const double dx = b.x - a.x, dy = b.y - a.y;
    return Pose2{c * dx + s * dy, -s * dx + c * dy, b.theta - a.theta};
}

// The estimate's robot pose at time t, when a pose lies close enough.
std::optional<Pose2> robot_pose_at(const std::vector<TimedPose>& estimate, double t, const RelationsOptions& o) {
    // A binary search, hence the need for ascending timestamps. It finds the first pose at or
    // after t; the nearest pose is that one or the one before it.
    const auto after = std::lower_bound(estimate.begin(), estimate.end(), t,
                                        [](const TimedPose& p, double time) { return p.timestamp_s < time; });
    const TimedPose* best = nullptr;
    double best_gap = o.max_time_difference_s;
    // end() stands for a neighbour that does not exist, so an empty estimate or a t outside its
    // range needs no case of its own.
    for (auto it : {after, after == estimate.begin() ? estimate.end() : after - 1}) {
        if (it == estimate.end()) continue;
        const double gap = std::fabs(it->timestamp_s - t);
        // Equality lets a gap of exactly the limit count. In a tie the earlier pose wins, as it is
        // tried second: with poses at 1.0 and 2.0 s, t = 1.5 takes the one at 1.0.
        if (gap <= best_gap) {
            best_gap = gap;
            best = &*it;
        }
    }
    if (!best) return std::nullopt;
    const double theta = exact::radians(best->pose.theta_degrees);
    // Goes back from the laser to the robot along the heading: x = 1000 mm at heading 0 with an
    // offset of 0.1 m gives 0.9 m.
    return Pose2{best->pose.x_mm / 1000.0 - o.laser_offset_m * std::cos(theta),
                 best->pose.y_mm / 1000.0 - o.laser_offset_m * std::sin(theta), theta};
}

ErrorStats summarise(const std::vector<double>& values) {
    ErrorStats stats;
    stats.count = values.size();
    // Avoids dividing by zero; a count of 0 tells that the other figures mean nothing.
    if (values.empty()) return stats;
    double sum = 0.0;
    for (const double v : values) sum += v;
    stats.mean = sum / values.size();
    double squares = 0.0;
    for (const double v : values) squares += (v - stats.mean) * (v - stats.mean);
    // Divides by n, not n - 1: the values 1 and 3 give a mean of 2 and a deviation of 1.
    stats.std = std::sqrt(squares / values.size());
    return stats;
}

}  // namespace

std::vector<Relation> read_relations(const std::string& path) {
    InputFile input(path);
    TextLines lines(input.stream(), input.name());
    std::vector<Relation> relations;
    std::string text;
    while (lines.next(text)) {
        const int line = lines.line();
        const auto fields = split_fields(text);
        if (fields.empty() || fields[0].front() == '#') continue;
        if (fields.size() < 8) {
            throw InputError(path, line, "a relation needs 8 fields (t1 t2 x y z roll pitch yaw), found " +
                                             std::to_string(fields.size()));
        }
        // The motion is planar, so z, roll and pitch (fields 4 to 6) are not parsed, and fields
        // past the eighth are ignored.
        relations.push_back(Relation{parse_finite(fields[0], "t1", path, line), parse_finite(fields[1], "t2", path, line),
                                     parse_finite(fields[2], "x", path, line), parse_finite(fields[3], "y", path, line),
                                     parse_finite(fields[7], "yaw", path, line)});
    }
    if (relations.empty()) throw InputError(path, 0, "the file holds no relation");
    return relations;
}

RelationsResult evaluate_relations(const std::vector<TimedPose>& estimate, const std::vector<Relation>& relations,
                                   const RelationsOptions& options) {
    RelationsResult result;
    std::vector<double> translation, translation_squared, rotation, rotation_squared;
    for (const Relation& r : relations) {
        const double span = std::fabs(r.t2_s - r.t1_s);
        // The upper limit is excluded, so adjoining ranges do not count a relation twice.
        if (span < options.min_span_s || span >= options.max_span_s) continue;
        ++result.relations;
        const auto p1 = robot_pose_at(estimate, r.t1_s, options);
        const auto p2 = robot_pose_at(estimate, r.t2_s, options);
        // Counted in relations but not in matched, so the difference shows how many lacked a pose.
        if (!p1 || !p2) continue;
        ++result.matched;
        const Pose2 estimated = between(*p1, *p2);
        // Both are motions from the first pose, so their difference is zero when they agree.
        const Pose2 error = between(Pose2{r.x_m, r.y_m, r.yaw_rad}, estimated);
        const double t = std::hypot(error.x, error.y);
        // Wrapping comes before the absolute value: yaws of 179 and -179 degrees differ by 358 as
        // numbers, but by 2 as headings.
        const double degrees = std::fabs(wrap_degrees(exact::degrees(error.theta)));
        translation.push_back(t);
        translation_squared.push_back(t * t);
        rotation.push_back(degrees);
        rotation_squared.push_back(degrees * degrees);
    }
    result.translation_m = summarise(translation);
    result.translation_squared_m2 = summarise(translation_squared);
    result.rotation_degrees = summarise(rotation);
    result.rotation_squared_degrees2 = summarise(rotation_squared);
    return result;
}

}  // namespace tarnwick
