// Normal draws: r4_nor on its tables, and random_normal on a Randomizer.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "bench/world.h"
#include "random/random.h"
#include "random/ziggurat.h"

namespace {

// A long run of draws must look standard normal before any speed counts.
template <class Draw>
void check_standard_normal(Draw draw, const char* what) {
    double sum = 0;
    double squares = 0;
    constexpr int kDraws = 200000;
    for (int i = 0; i < kDraws; ++i) {
        const double z = draw();
        sum += z;
        squares += z * z;
    }
    // Over 200000 standard normal draws the mean scatters by about 1/sqrt(200000) = 0.0022 and the
    // variance by sqrt(2/200000) = 0.0032, so the limits of 0.01 and 0.02 lie over four and six
    // deviations out.
    const double mean = sum / kDraws;
    const double variance = squares / kDraws - mean * mean;
    // The negated form also fails on NaN, for which every comparison is false.
    if (!(std::fabs(mean) < 0.01 && std::fabs(variance - 1) < 0.02)) {
        bench::fail(what);
    }
}

void BM_r4_nor(benchmark::State& state) {
    uint32_t kn[R4_NOR_LAYERS];
    float fn[R4_NOR_LAYERS];
    float wn[R4_NOR_LAYERS];
    r4_nor_setup(kn, fn, wn);
    uint32_t seed = 123456789;
    // The check runs outside the timed loop, but again on each call of this function by the
    // library. The fixed seed gives every call the same draws.
    check_standard_normal([&] { return r4_nor(&seed, kn, fn, wn); }, "r4_nor: not standard normal");
    for (auto _ : state) {
        benchmark::DoNotOptimize(r4_nor(&seed, kn, fn, wn));
    }
    // One draw per iteration: the library multiplies the 1 by the iteration count and divides by
    // the time.
    state.counters["draws_per_s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_r4_nor)->Name("random/r4_nor");

void BM_random_normal(benchmark::State& state) {
    Randomizer* randomizer = random_new(987654321);
    // Checked with 0 and 1, the arguments that must give a standard normal; the loop below times
    // 100 and 20.
    check_standard_normal([&] { return random_normal(randomizer, 0, 1); },
                          "random_normal: not standard normal");
    for (auto _ : state) {
        benchmark::DoNotOptimize(random_normal(randomizer, 100, 20));
    }
    random_free(randomizer);
    state.counters["draws_per_s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_random_normal)->Name("random/random_normal");

}  // namespace
