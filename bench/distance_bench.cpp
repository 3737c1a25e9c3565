// distance_scan_to_map through every kernel the processor runs, side by side
// with the scalar reference, on 500 and 5000 obstacle points, with the scan on
// the map and half off it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "bench/world.h"
#include "core/distance_kernels.h"

namespace {

constexpr double kMapMeters = 32;
constexpr int32_t kMapPixels = 800;

struct DistanceCase {
    int32_t points;
    bool half_off_map;
};

// The room seen from pose by a range finder of `points` beams all round, every
// beam an obstacle point.
bench::PointScan room_points(int32_t points, Position pose) {
    const bench::LaserModel all_round{points, 10, 360.0 * (points - 1) / points, 4000, 0, INFINITY};
    const Position robot{pose.x_mm, pose.y_mm, 0};
    const std::vector<int32_t> distances =
        bench::simulate_sweep(all_round, robot, bench::room_corner_mm(kMapMeters));
    bench::PointScan scan;
    for (int32_t i = 0; i < points; ++i) {
        // The bearing of beam i, as the sweep simulated it.
        const double degrees = -0.5 * all_round.detection_angle_degrees +
                               i * all_round.detection_angle_degrees / (points - 1);
        const double radians = degrees * 3.141592653589793 / 180;
        const double range = distances[static_cast<size_t>(i)];
        scan.add(range * std::cos(radians), range * std::sin(radians), OBSTACLE_VALUE);
    }
    return scan;
}

// The fixture of one case: the learned map, the scan and the candidate poses
// a search would try, all checked through every kernel before any timing.
struct DistanceFixture {
    bench::MapRecord map{kMapPixels, kMapMeters};
    bench::PointScan scan;
    std::vector<Position> poses;
    double on_map_fraction = 0;

    explicit DistanceFixture(const DistanceCase& c) {
        const Position true_pose = bench::room_pose(kMapMeters);
        bench::learn_room(map, bench::short_range_laser(), true_pose,
                          bench::room_corner_mm(kMapMeters));
        scan = room_points(c.points, true_pose);
        // Half off the map: the robot's pixel column is the map's first one,
        // so the points behind it fall off the left edge.
        const Position centre = c.half_off_map ? Position{0, true_pose.y_mm, 0} : true_pose;
        for (int i = 0; i < 64; ++i) {  // a spread of candidates, as the search draws them
            poses.push_back({centre.x_mm + 7.0 * ((i * 37) % 17 - 8),
                             centre.y_mm + 5.0 * ((i * 53) % 19 - 9),
                             centre.theta_degrees + 0.25 * ((i * 29) % 13 - 6)});
        }
        check();
    }

    // Every kernel must give the reference's result at every pose.
    void check() {
        for (const Position& pose : poses) {
            tarnwick::distance_kernel_force(tarnwick::DistanceKernelId::scalar);
            const int32_t reference = distance_scan_to_map(map.get(), scan.get(), pose);
            if (reference < 0) {
                bench::fail("distance fixture: the scan misses the map");
            }
            for (const tarnwick::DistanceKernelId id : tarnwick::kDistanceKernels) {
                if (tarnwick::distance_kernel_force(id) &&
                    distance_scan_to_map(map.get(), scan.get(), pose) != reference) {
                    bench::fail("distance: a kernel disagrees with the scalar reference");
                }
            }
        }
        // The share of the points that land on the map at the first pose.
        const Position& pose = poses.front();
        const double theta = (3.141592653589793 * pose.theta_degrees) / 180;
        const double k = map.get()->scale_pixels_per_mm;
        const Scan* s = scan.get();
        const tarnwick::DistanceInputs inputs{map.get()->pixels, map.get()->size_pixels,
                                              s->point_x_mm, s->point_y_mm, s->point_value,
                                              s->point_count, k * std::cos(theta),
                                              k * std::sin(theta), k * pose.x_mm, k * pose.y_mm};
        on_map_fraction =
            static_cast<double>(tarnwick::distance_sum_scalar(inputs).count) / s->point_count;
    }
};

void run_distance(benchmark::State& state, DistanceFixture* fixture, tarnwick::DistanceKernelId id) {
    if (!tarnwick::distance_kernel_force(id)) {
        state.SkipWithError("kernel not supported here");
        return;
    }
    size_t next = 0;
    for (auto _ : state) {
        const int32_t d =
            distance_scan_to_map(fixture->map.get(), fixture->scan.get(), fixture->poses[next]);
        benchmark::DoNotOptimize(d);
        next = (next + 1) % fixture->poses.size();
    }
    const double points = fixture->scan.get()->point_count;
    state.counters["points_per_s"] =
        benchmark::Counter(points, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["on_map"] = fixture->on_map_fraction;
}

// Registered before main: one fixture per case, shared by its kernels.
// The fixtures live until the program ends.
std::vector<std::unique_ptr<DistanceFixture>> fixtures;

const bool registered = [] {
    for (const int32_t points : {500, 5000}) {
        for (const bool half_off : {false, true}) {
            DistanceFixture* fixture =
                fixtures.emplace_back(std::make_unique<DistanceFixture>(DistanceCase{points, half_off})).get();
            for (const tarnwick::DistanceKernelId id : tarnwick::kDistanceKernels) {
                if (!tarnwick::distance_kernel_supported(id)) {
                    continue;
                }
                const std::string name = "distance/" + std::to_string(points) +
                                         (half_off ? "/half_off_map/" : "/on_map/") +
                                         tarnwick::distance_kernel_name(id);
                benchmark::RegisterBenchmark(name.c_str(), run_distance, fixture, id);
            }
        }
    }
    tarnwick::distance_kernel_force(tarnwick::DistanceKernelId::scalar);
    return true;
}();

}  // namespace
