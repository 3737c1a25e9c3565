// map_update's zoned walk side by side with the plain per-pixel walk: one
// sweep of each range finder on an 800-pixel and a 4000-pixel map.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/world.h"
#include "core/map_update_reference.h"

namespace {

struct MapCase {
    int32_t pixels;
    double meters;
    bool long_range;
};

struct MapFixture {
    bench::MapRecord map;
    bench::ScanRecord scan;
    Position pose;
    int64_t pixels_per_update = 0;

    explicit MapFixture(const MapCase& c)
        : map(c.pixels, c.meters),
          scan(c.long_range ? bench::long_range_laser() : bench::short_range_laser(), 1),
          pose(bench::room_pose(c.meters)) {
        const bench::LaserModel laser =
            c.long_range ? bench::long_range_laser() : bench::short_range_laser();
        const double corner = bench::room_corner_mm(c.meters);
        bench::learn_room(map, laser, pose, corner);
        scan.update(bench::simulate_sweep(laser, pose, corner), 300, 20);
        pixels_per_update = tarnwick::map_update_pixel_count(map.get(), scan.get(), pose,
                                                             bench::kHoleWidthMm);
        check();
    }

    // The zoned walk must leave exactly the plain walk's pixels, also after
    // several updates over the same rays.
    void check() {
        const std::vector<uint16_t> start = map.pixels();
        for (int round = 0; round < 3; ++round) {
            tarnwick::map_update_reference(map.get(), scan.get(), pose, bench::kQuality,
                                           bench::kHoleWidthMm);
        }
        const std::vector<uint16_t> plain = map.pixels();
        map.set_pixels(start);
        for (int round = 0; round < 3; ++round) {
            map_update(map.get(), scan.get(), pose, bench::kQuality, bench::kHoleWidthMm);
        }
        if (map.pixels() != plain || plain == start) {
            bench::fail("map_update: the zoned walk disagrees with the plain walk");
        }
        map.set_pixels(start);
    }
};

// Every update blends the same rays; the pixels' values do not change the
// work, so the map may keep evolving from one iteration to the next.
template <bool zoned>
void run_map_update(benchmark::State& state, MapFixture* fixture) {
    for (auto _ : state) {
        if (zoned) {
            map_update(fixture->map.get(), fixture->scan.get(), fixture->pose, bench::kQuality,
                       bench::kHoleWidthMm);
        } else {
            tarnwick::map_update_reference(fixture->map.get(), fixture->scan.get(), fixture->pose,
                                           bench::kQuality, bench::kHoleWidthMm);
        }
        benchmark::ClobberMemory();
    }
    state.counters["pixels_per_s"] = benchmark::Counter(
        static_cast<double>(fixture->pixels_per_update), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["points_per_s"] = benchmark::Counter(
        fixture->scan.get()->point_count, benchmark::Counter::kIsIterationInvariantRate);
}

// The fixtures live until the program ends.
std::vector<std::unique_ptr<MapFixture>> fixtures;

const bool registered = [] {
    const MapCase cases[] = {{800, 32, false}, {800, 32, true}, {4000, 40, false}, {4000, 40, true}};
    for (const MapCase& c : cases) {
        MapFixture* fixture = fixtures.emplace_back(std::make_unique<MapFixture>(c)).get();
        const std::string name = "map_update/" + std::to_string(c.pixels) + "px/" +
                                 std::to_string(c.long_range ? 1080 : 682) + "beams/";
        benchmark::RegisterBenchmark((name + "plain").c_str(), run_map_update<false>, fixture);
        benchmark::RegisterBenchmark((name + "zoned").c_str(), run_map_update<true>, fixture);
    }
    return true;
}();

}  // namespace
