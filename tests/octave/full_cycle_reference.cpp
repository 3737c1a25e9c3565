// The full SLAM cycle computed with the core directly, for the Octave test
// that runs the same cycle through mex_tarnwick and compares bit for bit.
//
// Usage: full_cycle_reference <output file>
//
// The program makes the inputs itself (a rectangular room seen by a moving
// robot), runs the cycle, and writes inputs and results as text, every
// double as the 16 hex digits of its bits so that nothing is lost in print:
//
//   map <size_pixels> <size_meters>
//   laser <scan_size> <scan_rate_hz> <detection_angle_degrees>
//         <distance_no_detection_mm> <detection_margin> <offset_mm>
//   span <span>
//   cycle <seed> <quality> <hole_width_mm> <deviation_xy_mm>
//         <deviation_theta_degrees> <iteration_limit>
//   start <x_mm> <y_mm> <theta_degrees>
//   sweep <speed_mm_per_s> <turn_rate_degrees_per_s> <distance>...
//   pose <x_mm> <y_mm> <theta_degrees>       after every sweep but the first
//   image <byte as two hex digits>...        the final image, in map order
//
// The cycle: the first sweep is integrated at the start pose; every later
// sweep is searched for from the previous pose and integrated at the pose
// found.
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <vector>

#include "core/brennic.h"
#include "core/layout_calls.h"
#include "tests/support/records.h"
#include "tests/support/rooms.h"
#include "random/random.h"

namespace {

struct Setup {
    int32_t size_pixels = 96;
    double size_meters = 9.6;
    Laser laser{181, 6.0, 240.0, 5200.6, 2, 37.5};
    int32_t span = 2;
    int32_t seed = 20211;
    int32_t quality = 64;
    double hole_width_mm = 600;
    double deviation_xy_mm = 80;
    double deviation_theta_degrees = 6;
    int32_t iteration_limit = 60;
    Position start{4800, 4700, 8};
};

// The distance from (x, y) along the direction angle to the walls of the
// room [800, 8800] x [1200, 8000] mm, rounded to a millimetre; 0 (no echo)
// beyond 5000 mm, as a range finder reports it.
int32_t wall_distance(double x, double y, double angle_radians) {
    const double nearest = tarnwick_test::Walls{800, 8800, 1200, 8000}.range(x, y, angle_radians);
    return nearest > 5000 ? 0 : static_cast<int32_t>(std::lround(nearest));
}

std::vector<int32_t> sweep_from(const Laser& laser, double x, double y, double theta_degrees) {
    std::vector<int32_t> distances(static_cast<std::size_t>(laser.scan_size));
    for (int32_t i = 0; i < laser.scan_size; ++i) {
        const double bearing = theta_degrees - laser.detection_angle_degrees / 2 +
                               laser.detection_angle_degrees * i / (laser.scan_size - 1);
        distances[static_cast<std::size_t>(i)] = wall_distance(x, y, bearing * std::numbers::pi / 180);
    }
    return distances;
}

void put_double(std::FILE* out, double value) {
    std::fprintf(out, " %016" PRIx64, std::bit_cast<uint64_t>(value));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
        return 2;
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const Setup s;
    std::fprintf(out, "map %d", s.size_pixels);
    put_double(out, s.size_meters);
    std::fprintf(out, "\nlaser %d", s.laser.scan_size);
    put_double(out, s.laser.scan_rate_hz);
    put_double(out, s.laser.detection_angle_degrees);
    put_double(out, s.laser.distance_no_detection_mm);
    std::fprintf(out, " %d", s.laser.detection_margin);
    put_double(out, s.laser.offset_mm);
    std::fprintf(out, "\nspan %d\ncycle %d %d", s.span, s.seed, s.quality);
    put_double(out, s.hole_width_mm);
    put_double(out, s.deviation_xy_mm);
    put_double(out, s.deviation_theta_degrees);
    std::fprintf(out, " %d\nstart", s.iteration_limit);
    put_double(out, s.start.x_mm);
    put_double(out, s.start.y_mm);
    put_double(out, s.start.theta_degrees);
    std::fprintf(out, "\n");

    tarnwick_test::MapRecord map(s.size_pixels, s.size_meters);
    tarnwick_test::ScanRecord scan(s.laser, s.span);
    Randomizer* randomizer = random_new(s.seed);

    // The robot's true path: forward along its heading, turning slowly; the
    // odometry it reports is what the scans are corrected with.
    double x = 4830;
    double y = 4690;
    double theta = 9;
    Position pose = s.start;
    for (int step = 0; step < 8; ++step) {
        const double speed_mm_per_s = 300 + 10 * step;
        const double turn_rate_degrees_per_s = step % 2 == 0 ? 12 : -7;
        const std::vector<int32_t> distances = sweep_from(s.laser, x, y, theta);
        std::fprintf(out, "sweep");
        put_double(out, speed_mm_per_s);
        put_double(out, turn_rate_degrees_per_s);
        for (const int32_t d : distances) {
            std::fprintf(out, " %d", d);
        }
        std::fprintf(out, "\n");

        scan.update(distances, s.hole_width_mm, speed_mm_per_s, turn_rate_degrees_per_s);
        if (step > 0) {
            pose = tarnwick::search_position(pose, s.laser, map.get(), scan.get(), s.deviation_xy_mm,
                                             s.deviation_theta_degrees, s.iteration_limit, randomizer);
            std::fprintf(out, "pose");
            put_double(out, pose.x_mm);
            put_double(out, pose.y_mm);
            put_double(out, pose.theta_degrees);
            std::fprintf(out, "\n");
        }
        map_update(map.get(), scan.get(), pose, s.quality, s.hole_width_mm);

        x += 60 * std::cos(theta * std::numbers::pi / 180);
        y += 60 * std::sin(theta * std::numbers::pi / 180);
        theta += step % 2 == 0 ? 2 : -1;
    }

    std::fprintf(out, "image");
    for (const uint8_t byte : map.image()) {
        std::fprintf(out, " %02x", byte);
    }
    std::fprintf(out, "\n");

    random_free(randomizer);
    return std::fclose(out) == 0 ? 0 : 1;
}
