#include "slam/sweep_scan.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/exact_math.h"
#include "core/layout_calls.h"

namespace tarnwick {

namespace {

// Turns the scan's points about the laser by degrees, and copies the
// obstacle points again in single precision, as the core does.
void turn_points(Scan& scan, double degrees) {
    const double radians = exact::radians(degrees);
    const double c = std::cos(radians);
    const double s = std::sin(radians);
    scan.obstacle_count = 0;
    for (int32_t k = 0; k < scan.point_count; ++k) {
        const double x = scan.point_x_mm[k];
        const double y = scan.point_y_mm[k];
        scan.point_x_mm[k] = (x * c) - (y * s);
        scan.point_y_mm[k] = (x * s) + (y * c);
        if (scan.point_value[k] == OBSTACLE_VALUE) {
            scan.obstacle_x_mm[scan.obstacle_count] = static_cast<float>(scan.point_x_mm[k]);
            scan.obstacle_y_mm[scan.obstacle_count] = static_cast<float>(scan.point_y_mm[k]);
            ++scan.obstacle_count;
        }
    }
}

}  // namespace

void scan_sweep(Scan& scan, const Laser& laser, const Sweep& sweep, double hole_width_mm, double speed_mm_per_s,
                double turn_rate_degrees_per_s) {
    if (sweep.distances_mm.size() != static_cast<size_t>(laser.scan_size)) {
        throw std::invalid_argument("a sweep of " + std::to_string(sweep.distances_mm.size()) +
                                    " distances for a laser of " + std::to_string(laser.scan_size) + " beams");
    }
    const OwnBeams* own = sweep.own_beams ? &*sweep.own_beams : nullptr;
    // Beams the scan has no room for, or a fan no scanner has: the grid's.
    if (own != nullptr && !own_fan_fits(static_cast<double>(own->distances_mm.size()), own->step_degrees,
                                        own->centre_degrees, laser.scan_size)) {
        own = nullptr;
    }
    if (own == nullptr) {
        update_scan(&scan, laser, sweep.distances_mm.data(), hole_width_mm, speed_mm_per_s, turn_rate_degrees_per_s);
        return;
    }
    // The core lays a fan centred on the heading; this one is centred on
    // centre_degrees, so it is laid centred and then turned there.
    Laser fan = laser;
    fan.scan_size = static_cast<int32_t>(own->distances_mm.size());
    fan.detection_angle_degrees = static_cast<double>(fan.scan_size - 1) * own->step_degrees;
    update_scan(&scan, fan, own->distances_mm.data(), hole_width_mm, speed_mm_per_s, turn_rate_degrees_per_s);
    if (own->centre_degrees != 0.0) turn_points(scan, own->centre_degrees);
}

}  // namespace tarnwick
