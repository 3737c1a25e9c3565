// The relations metric of the public 2D laser benchmark: for each reference
// relation (the robot's motion from its pose at t1 to its pose at t2, in the
// frame of the first pose), the estimate's own motion between the same two
// times is compared with it, and the error of the compared motion is
// summarised as mean and standard deviation of its translation (m), its
// rotation (degrees) and their squares.
#ifndef TARNWICK_IO_RELATIONS_H
#define TARNWICK_IO_RELATIONS_H

#include <cstddef>
#include <string>
#include <vector>

#include "io/trajectory_csv.h"

namespace tarnwick {

struct Relation {
    double t1_s;
    double t2_s;
    double x_m;
    double y_m;
    double yaw_rad;
};

// Reads "t1 t2 x y z roll pitch yaw" lines (metres, radians; z, roll and
// pitch are ignored). Throws InputError naming the file and line.
std::vector<Relation> read_relations(const std::string& path);

struct ErrorStats {
    size_t count = 0;
    double mean = 0.0;
    double std = 0.0;  // population standard deviation
};

struct RelationsResult {
    size_t relations = 0;  // in the file
    size_t matched = 0;    // with both ends found in the estimate
    ErrorStats translation_m, translation_squared_m2, rotation_degrees, rotation_squared_degrees2;
};

struct RelationsOptions {
    // The estimate is the laser's pose this far ahead of the robot along its
    // heading; it is moved back to the robot before comparing.
    double laser_offset_m = 0.0;
    // An end matches the estimate's pose nearest in time when it lies at
    // most this far from it.
    double max_time_difference_s = 0.01;
    // Only relations whose ends lie in [min_span_s, max_span_s) apart count.
    double min_span_s = 0.0;
    double max_span_s = 1e300;
};

RelationsResult evaluate_relations(const std::vector<TimedPose>& estimate, const std::vector<Relation>& relations,
                                   const RelationsOptions& options = {});

}  // namespace tarnwick

#endif  // TARNWICK_IO_RELATIONS_H
