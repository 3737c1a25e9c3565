// Headings in degrees, as the log readers, the loop and the evaluator share them.
#ifndef TARNWICK_IO_ANGLES_H
#define TARNWICK_IO_ANGLES_H

#include <cmath>

namespace tarnwick {

// An angle brought into [-180, 180) by whole turns. Whole turns by exact
// subtraction; a heading step beyond two turns can only come from a broken
// log, and fmod keeps that from looping long.
inline double wrap_degrees(double degrees) {
    if (std::fabs(degrees) >= 720.0) degrees = std::fmod(degrees, 360.0);
    while (degrees >= 180.0) degrees = degrees - 360.0;
    while (degrees < -180.0) degrees = degrees + 360.0;
    return degrees;
}

}  // namespace tarnwick

#endif  // TARNWICK_IO_ANGLES_H
