// The worker pool. Between batches a worker spins for a short while before it
// sleeps: the search hands out its batches back to back, a few microseconds
// apart, and waking a sleeping thread would cost more than a batch.
#include "core/worker_pool.h"

#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tarnwick {

namespace {

// How long an idle worker keeps spinning before it sleeps.
constexpr std::chrono::microseconds kSpinTime{300};

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace

WorkerPool::WorkerPool(int32_t thread_count) {
    for (int32_t i = 1; i < thread_count; ++i) {
        workers_.emplace_back([this] { worker_main(); });
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_.store(true, std::memory_order_release);
        generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
}

void WorkerPool::work_on_batch() {
    for (;;) {
        const int32_t i = next_task_.fetch_add(1, std::memory_order_relaxed);
        if (i >= task_count_) {
            return;
        }
        function_(context_, i);
    }
}

void WorkerPool::run_batch(int32_t count, TaskFunction function, const void* context) {
    if (count <= 0) {
        return;
    }
    if (workers_.empty() || count == 1) {
        for (int32_t i = 0; i < count; ++i) {
            function(context, i);
        }
        return;
    }
    task_count_ = count;
    function_ = function;
    context_ = context;
    next_task_.store(0, std::memory_order_relaxed);
    workers_done_.store(0, std::memory_order_relaxed);
    {
        // Under the lock, so that a worker about to sleep cannot miss it.
        std::lock_guard<std::mutex> lock(mutex_);
        generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    work_on_batch();
    // The batch's fields stay untouched until every worker is done with it.
    const int32_t workers = static_cast<int32_t>(workers_.size());
    while (workers_done_.load(std::memory_order_acquire) < workers) {
        relax();
    }
}

void WorkerPool::worker_main() {
    uint64_t seen = 0;
    for (;;) {
        uint64_t generation = generation_.load(std::memory_order_acquire);
        if (generation == seen) {
            const auto give_up = std::chrono::steady_clock::now() + kSpinTime;
            for (int32_t spins = 0; generation == seen; ++spins) {
                relax();
                generation = generation_.load(std::memory_order_acquire);
                if (spins % 256 == 255 && std::chrono::steady_clock::now() > give_up) {
                    std::unique_lock<std::mutex> lock(mutex_);
                    wake_.wait(lock, [&] {
                        return generation_.load(std::memory_order_acquire) != seen || stopping_;
                    });
                    generation = generation_.load(std::memory_order_acquire);
                }
            }
        }
        seen = generation;
        if (stopping_.load(std::memory_order_acquire)) {
            return;
        }
        work_on_batch();
        workers_done_.fetch_add(1, std::memory_order_release);
    }
}

}  // namespace tarnwick
