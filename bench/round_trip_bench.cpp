// The time for a write to one cache line to reach a second thread and for its
// answer to come back: what every hand-over between the threaded search's
// threads costs at the least. Run pinned to two processors (bench/run.sh does),
// it tells whether they share a cache: on a virtual machine two processors may
// do so one second and not the next, and the second thread's gain follows.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace {

struct alignas(64) Line {
    std::atomic<int64_t> value{0};
};

// The caller writes an odd value, the partner answers with the next even one.
void round_trip(benchmark::State& state) {
    if (std::thread::hardware_concurrency() < 2) {
        state.SkipWithError("needs two processors");
        return;
    }
    Line line;
    constexpr int64_t kStop = -1;
    std::thread partner([&line] {
        int64_t answered = 0;
        for (;;) {
            const int64_t v = line.value.load(std::memory_order_acquire);
            if (v == kStop) {
                return;
            }
            if (v != answered && v % 2 == 1) {
                answered = v + 1;
                line.value.store(answered, std::memory_order_release);
            }
        }
    });
    int64_t next = 1;
    for (auto _ : state) {
        line.value.store(next, std::memory_order_release);
        while (line.value.load(std::memory_order_acquire) != next + 1) {
        }
        next += 2;
    }
    line.value.store(kStop, std::memory_order_release);
    partner.join();
}

BENCHMARK(round_trip)->Name("threads/round_trip");

}  // namespace
