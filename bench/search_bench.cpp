// The position search (1000 iterations) and one whole loop cycle, each with
// every reference path forced (the scalar distance kernel, map_update's plain
// walk, the plain sequential search) side by side with the fast paths the
// processor runs: the plain search on the fastest kernel, and the threaded
// search with early rejection on 1, 2 and all hardware threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench/world.h"
#include "core/distance_kernels.h"
#include "core/layout_calls.h"
#include "core/map_update_reference.h"
#include "core/threaded_search.h"
#include "random/random.h"

namespace {

constexpr double kMapMeters = 32;
constexpr int32_t kMapPixels = 800;
constexpr int32_t kIterations = 1000;
constexpr double kDeviationXyMm = 100;
constexpr double kDeviationThetaDegrees = 20;
constexpr int32_t kSeed = 0x5eed;

// The fastest kernel this processor runs.
tarnwick::DistanceKernelId best_kernel() {
    tarnwick::DistanceKernelId best = tarnwick::DistanceKernelId::scalar;
    for (const tarnwick::DistanceKernelId id : tarnwick::kDistanceKernels) {
        if (tarnwick::distance_kernel_supported(id)) {
            best = id;
        }
    }
    return best;
}

// The thread counts measured: one, two and every hardware thread.
std::vector<int32_t> thread_counts() {
    std::vector<int32_t> counts{1, 2};
    if (tarnwick_hardware_threads() > 2) {
        counts.push_back(tarnwick_hardware_threads());
    }
    return counts;
}

bool same_pose(Position a, Position b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// One sweep of the loop: the robot has moved from the last pose to truth; the
// search starts from the odometry's guess.
struct CycleFixture {
    bench::LaserModel laser = bench::short_range_laser();
    bench::MapRecord map{kMapPixels, kMapMeters};
    bench::ScanRecord scan{laser, 1};
    std::vector<int32_t> sweep;
    std::vector<uint16_t> learned;
    Randomizer* seeded = random_new(kSeed);
    Randomizer* randomizer = random_new(kSeed);
    Position truth{};
    Position guess{};

    std::vector<TarnwickThreads*> pools;  // by thread count; none for one thread

    ~CycleFixture() {
        random_free(seeded);
        random_free(randomizer);
        for (TarnwickThreads* p : pools) {
            tarnwick_threads_free(p);
        }
    }
    CycleFixture(const CycleFixture&) = delete;
    CycleFixture& operator=(const CycleFixture&) = delete;

    CycleFixture() {
        const Position start = bench::room_pose(kMapMeters);
        const double corner = bench::room_corner_mm(kMapMeters);
        bench::learn_room(map, laser, start, corner);
        learned = map.pixels();
        truth = {start.x_mm + 90, start.y_mm + 40, start.theta_degrees + 3};
        guess = {truth.x_mm - 70, truth.y_mm + 50, truth.theta_degrees - 4};
        sweep = bench::simulate_sweep(laser, truth, corner);
        scan.update(sweep, 300, 20);
    }

    // Writes back only the lines of pixels that the cycle changed, as the
    // next cycle of a real loop finds them: rewriting all of them would take
    // every line of the map from the other processors' caches, which no loop
    // does, and the next search's threads would pay for it.
    void restore() {
        constexpr size_t kLine = 32;  // pixels in a 64-byte line
        uint16_t* pixels = map.get()->pixels;
        for (size_t first = 0; first < learned.size(); first += kLine) {
            const size_t count = std::min(kLine, learned.size() - first);
            if (std::memcmp(pixels + first, learned.data() + first, count * sizeof(uint16_t)) != 0) {
                std::memcpy(pixels + first, learned.data() + first, count * sizeof(uint16_t));
            }
        }
        std::memcpy(randomizer, seeded, random_size());
    }

    TarnwickThreads* threads(int32_t count) {
        if (count <= 1) {
            return nullptr;
        }
        for (TarnwickThreads* p : pools) {
            if (tarnwick_threads_count(p) == count) {
                return p;
            }
        }
        pools.push_back(tarnwick_threads_new(count));
        return pools.back();
    }

    // threads 0: the plain sequential search; otherwise the threaded one.
    Position search(int32_t thread_count = 0) {
        if (thread_count > 0) {
            return rmhc_position_search_threaded(guess, map.get(), scan.get(), kDeviationXyMm,
                                                 kDeviationThetaDegrees, kIterations, randomizer,
                                                 threads(thread_count));
        }
        return tarnwick::search_position(guess, scan.laser, map.get(), scan.get(), kDeviationXyMm,
                                         kDeviationThetaDegrees, kIterations, randomizer);
    }

    // scan update, search, map update: the fast paths or every reference
    // path; a thread count above 0 runs the threaded search.
    Position cycle(bool fast, int32_t thread_count = 0) {
        scan.update(sweep, 300, 20);
        const Position found = search(thread_count);
        if (fast) {
            map_update(map.get(), scan.get(), found, bench::kQuality, bench::kHoleWidthMm);
        } else {
            tarnwick::map_update_reference(map.get(), scan.get(), found, bench::kQuality,
                                           bench::kHoleWidthMm);
        }
        return found;
    }

    // Both builds must find the same pose, leave the same map and the
    // Randomizer in the same state, and the search must improve on the guess.
    void check() {
        tarnwick::distance_kernel_force(tarnwick::DistanceKernelId::scalar);
        restore();
        const Position plain_pose = cycle(false);
        const std::vector<uint16_t> plain_map = map.pixels();
        const uint32_t plain_seed = randomizer->seed;

        tarnwick::distance_kernel_force(best_kernel());
        restore();
        const Position fast_pose = cycle(true);
        if (!same_pose(plain_pose, fast_pose) || map.pixels() != plain_map ||
            randomizer->seed != plain_seed) {
            bench::fail("cycle: the fast paths disagree with the reference paths");
        }
        for (const int32_t count : thread_counts()) {
            restore();
            const Position threaded_pose = cycle(true, count);
            if (!same_pose(plain_pose, threaded_pose) || map.pixels() != plain_map ||
                randomizer->seed != plain_seed) {
                bench::fail("cycle: the threaded search disagrees with the plain search");
            }
        }
        restore();
        const int32_t found = distance_scan_to_map(map.get(), scan.get(), fast_pose);
        if (!(found >= 0 && found < distance_scan_to_map(map.get(), scan.get(), guess))) {
            bench::fail("cycle: the search did not improve on the guess");
        }
    }
};

CycleFixture& fixture() {
    static CycleFixture instance;
    static const bool checked = (instance.check(), true);
    (void)checked;
    return instance;
}

// fast: the fastest kernel, else the scalar one; thread_count 0: the plain
// sequential search, otherwise the threaded search on that many threads.
void run_search(benchmark::State& state, bool fast, int32_t thread_count) {
    CycleFixture& f = fixture();
    tarnwick::distance_kernel_force(fast ? best_kernel() : tarnwick::DistanceKernelId::scalar);
    f.restore();
    for (auto _ : state) {
        std::memcpy(f.randomizer, f.seeded, random_size());  // the same search every time
        benchmark::DoNotOptimize(f.search(thread_count));
    }
    state.SetLabel(tarnwick::distance_kernel_name(tarnwick::distance_kernel_active()));
}

void run_cycle(benchmark::State& state, bool fast, int32_t thread_count) {
    CycleFixture& f = fixture();
    tarnwick::distance_kernel_force(fast ? best_kernel() : tarnwick::DistanceKernelId::scalar);
    for (auto _ : state) {
        state.PauseTiming();
        f.restore();  // every cycle starts from the same map and Randomizer
        state.ResumeTiming();
        benchmark::DoNotOptimize(f.cycle(fast, thread_count));
    }
    state.SetLabel(tarnwick::distance_kernel_name(tarnwick::distance_kernel_active()));
}

// search/1000/plain and cycle/plain: every reference path; .../fast: the
// plain search on the fastest kernel; .../threadsN: the threaded search.
const bool registered = [] {
    for (const char* what : {"search/1000", "cycle"}) {
        const auto function = std::string(what) == "cycle" ? run_cycle : run_search;
        benchmark::RegisterBenchmark((std::string(what) + "/plain").c_str(), function, false, 0)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string(what) + "/fast").c_str(), function, true, 0)
            ->Unit(benchmark::kMicrosecond);
        for (const int32_t count : thread_counts()) {
            benchmark::RegisterBenchmark((std::string(what) + "/threads" + std::to_string(count)).c_str(),
                                         function, true, count)
                ->Unit(benchmark::kMicrosecond);
        }
    }
    return true;
}();

}  // namespace
