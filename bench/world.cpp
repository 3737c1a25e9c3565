#include "bench/world.h"

#include <algorithm>
#include <cmath>

namespace bench {

namespace {

constexpr double kPi = 3.141592653589793;

struct Segment {
    double x0, y0, x1, y1;
};

// The room: four walls of 10 m by 7 m, a table, a cupboard and a pillar,
// relative to the room's corner.
const Segment kRoom[] = {
    {0, 0, 10000, 0},       {10000, 0, 10000, 7000}, {10000, 7000, 0, 7000},
    {0, 7000, 0, 0},        {2000, 1500, 3500, 1500}, {3500, 1500, 3500, 2300},
    {3500, 2300, 2000, 2300}, {2000, 2300, 2000, 1500}, {7000, 5500, 9000, 5500},
    {7000, 5500, 7000, 7000}, {6000, 2500, 6300, 2500}, {6300, 2500, 6300, 2800},
    {6300, 2800, 6000, 2800}, {6000, 2800, 6000, 2500}, {0, 4000, 1200, 4600},
};

// Distance along the ray from (x, y) in direction (dx, dy) to the nearest
// segment, or infinity.
double cast(double x, double y, double dx, double dy, double corner_mm) {
    double nearest = INFINITY;
    for (const Segment& s : kRoom) {
        const double ax = s.x0 + corner_mm - x;
        const double ay = s.y0 + corner_mm - y;
        const double ex = s.x1 - s.x0;
        const double ey = s.y1 - s.y0;
        const double det = ex * dy - ey * dx;
        if (det == 0) {
            continue;
        }
        const double t = (ex * ay - ey * ax) / det;  // along the ray
        const double u = (dx * ay - dy * ax) / det;  // along the segment
        if (t > 0 && u >= 0 && u <= 1) {
            nearest = std::min(nearest, t);
        }
    }
    return nearest;
}

}  // namespace

LaserModel short_range_laser() {
    return {682, 10, 240, 4000, 70, 4000};
}

LaserModel long_range_laser() {
    return {1080, 40, 270, 10000, 0, 10000};
}

std::vector<int32_t> simulate_sweep(const LaserModel& laser, Position pose, double corner_mm) {
    std::vector<int32_t> distances(static_cast<size_t>(laser.scan_size));
    for (int32_t i = 0; i < laser.scan_size; ++i) {
        const double bearing = pose.theta_degrees - 0.5 * laser.detection_angle_degrees +
                               i * laser.detection_angle_degrees / (laser.scan_size - 1);
        const double radians = bearing * kPi / 180;
        const double range =
            cast(pose.x_mm, pose.y_mm, std::cos(radians), std::sin(radians), corner_mm);
        distances[static_cast<size_t>(i)] =
            range > laser.max_range_mm ? 0 : static_cast<int32_t>(range);
    }
    return distances;
}

ScanRecord::ScanRecord(const LaserModel& laser, int32_t span)
    : tarnwick_test::ScanRecord(Laser{laser.scan_size, laser.scan_rate_hz, laser.detection_angle_degrees,
                                      laser.distance_no_detection_mm, laser.detection_margin, 0},
                                span) {}

Position room_pose(double map_meters) {
    // 4.6 m into the room and 3.3 m across, facing along the long wall.
    return {room_corner_mm(map_meters) + 4600, room_corner_mm(map_meters) + 3300, 10};
}

double room_corner_mm(double map_meters) {
    return map_meters * 500 - 5000;  // the room centred on the map
}

void learn_room(MapRecord& map, const LaserModel& laser, Position pose, double corner_mm) {
    ScanRecord scan(laser, 1);
    for (int step = -3; step <= 3; ++step) {
        const Position at{pose.x_mm + 120 * step, pose.y_mm - 80 * step,
                          pose.theta_degrees + 4 * step};
        scan.update(simulate_sweep(laser, at, corner_mm));
        map_update(map.get(), scan.get(), at, kQuality, kHoleWidthMm);
    }
}

}  // namespace bench
