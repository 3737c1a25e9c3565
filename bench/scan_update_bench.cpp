// scan_update on both range finders, one and three points per beam.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "bench/world.h"

namespace {

// One benchmark variant: which range finder to simulate, and span, the number of points made from
// each beam.
struct ScanCase {
    bool long_range;
    int32_t span;
};

void run_scan_update(benchmark::State& state, ScanCase c) {
    const bench::LaserModel laser = c.long_range ? bench::long_range_laser() : bench::short_range_laser();
    const std::vector<int32_t> sweep =
        bench::simulate_sweep(laser, bench::room_pose(32), bench::room_corner_mm(32));
    bench::ScanRecord scan(laser, c.span);
    scan.update(sweep, 300, 20);
    // Every beam read yields span points, and each point's coordinates are finite.
    const int32_t beams_read = laser.scan_size - 2 * laser.detection_margin - 1;
    // The short-range laser reads 682 - 2 * 70 - 1 = 541 beams, so span 3 must give 1623 points.
    // The count is compared first, so the last point is indexed only when the count is the
    // expected, positive one.
    if (scan.get()->point_count != beams_read * c.span ||
        !std::isfinite(scan.get()->point_x_mm[scan.get()->point_count - 1])) {
        bench::fail("scan_update: unexpected points");
    }
    for (auto _ : state) {
        scan.update(sweep, 300, 20);
        // update returns nothing to consume, so this makes the compiler treat the written points
        // as observed and keep the stores.
        benchmark::ClobberMemory();
    }
    state.counters["points_per_s"] =
        benchmark::Counter(scan.get()->point_count, benchmark::Counter::kIsIterationInvariantRate);
}

// Initialising this constant registers the four variants. The 1080 and 682 in the names repeat the
// laser models' scan_size and must change with them.
const bool registered = [] {
    for (const bool long_range : {false, true}) {
        for (const int32_t span : {1, 3}) {
            const std::string name = "scan_update/" + std::to_string(long_range ? 1080 : 682) +
                                     "beams/span" + std::to_string(span);
            benchmark::RegisterBenchmark(name.c_str(), run_scan_update, ScanCase{long_range, span});
        }
    }
    return true;
}();

}  // namespace
