// A rectangular room as a range finder inside it sees it, without noise:
// the sweeps of the tests that need a scan of a known world.
#ifndef TARNWICK_TESTS_SUPPORT_ROOMS_H
#define TARNWICK_TESTS_SUPPORT_ROOMS_H

#include <cmath>

namespace tarnwick_test {

// The walls of an axis-aligned room, in millimetres.
struct Walls {
    double x_low;
    double x_high;
    double y_low;
    double y_high;

    // The distance from (x_mm, y_mm), inside the room, along angle_radians
    // to the nearest wall. Directions within 1e-12 of an axis do not meet
    // the walls along it.
    double range(double x_mm, double y_mm, double angle_radians) const {
        const double dx = std::cos(angle_radians);
        const double dy = std::sin(angle_radians);
        double nearest = INFINITY;
        if (dx > 1e-12) nearest = std::fmin(nearest, (x_high - x_mm) / dx);
        if (dx < -1e-12) nearest = std::fmin(nearest, (x_low - x_mm) / dx);
        if (dy > 1e-12) nearest = std::fmin(nearest, (y_high - y_mm) / dy);
        if (dy < -1e-12) nearest = std::fmin(nearest, (y_low - y_mm) / dy);
        return nearest;
    }
};

}  // namespace tarnwick_test

#endif  // TARNWICK_TESTS_SUPPORT_ROOMS_H
