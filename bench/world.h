// Realistic inputs for the benchmarks: a furnished room, a simulated range
// finder, scans of it and a map built from them.
#ifndef TARNWICK_BENCH_WORLD_H
#define TARNWICK_BENCH_WORLD_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/brennic.h"
#include "tests/support/records.h"

namespace bench {

// Stops the benchmark program: a result that disagrees with the reference
// must never be reported as a speed.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "benchmark check failed: %s\n", what);
    std::abort();
}

// The parameters of a range finder.
struct LaserModel {
    int32_t scan_size;
    double scan_rate_hz;
    double detection_angle_degrees;
    double distance_no_detection_mm;
    int32_t detection_margin;
    double max_range_mm;  // beyond it a beam returns 0, no echo
};

// 682 beams over 240 degrees at 10 Hz, and 1080 beams over 270 degrees at 40 Hz.
LaserModel short_range_laser();
LaserModel long_range_laser();

// One beam distance per beam number, in millimetres, for the robot at pose in
// a 10 m by 7 m room with furniture whose corner is at corner_mm: the range
// finder's view without noise, motion during the sweep ignored.
std::vector<int32_t> simulate_sweep(const LaserModel& laser, Position pose, double corner_mm);

constexpr double kHoleWidthMm = 600;
constexpr int32_t kQuality = 50;

// A scan record made by scan_init for the laser and span, released with it;
// update() uses the usual hole width.
class ScanRecord : public tarnwick_test::ScanRecord {
public:
    ScanRecord(const LaserModel& laser, int32_t span);
    void update(const std::vector<int32_t>& distances_mm, double speed_mm_per_s = 0,
                double turn_rate_degrees_per_s = 0) {
        tarnwick_test::ScanRecord::update(distances_mm, kHoleWidthMm, speed_mm_per_s, turn_rate_degrees_per_s);
    }
};

// A scan over point vectors owned here: exactly the points wanted.
using PointScan = tarnwick_test::TestScan;

// A map made by map_init, released with it; copyable pixel by pixel.
using MapRecord = tarnwick_test::MapRecord;

// The room's middle on a map of map_meters: the robot's usual pose.
Position room_pose(double map_meters);
// Where the room's furniture corner lies on such a map.
double room_corner_mm(double map_meters);

// Fills map with a few sweeps of the room taken from poses around pose, as
// the loop would have left it.
void learn_room(MapRecord& map, const LaserModel& laser, Position pose, double corner_mm);

}  // namespace bench

#endif  // TARNWICK_BENCH_WORLD_H
