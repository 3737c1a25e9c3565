// A small pool of worker threads that run one batch of independent tasks at a
// time, the caller's thread working alongside them. Owned by whoever creates
// it: the core keeps no pool of its own. Private to the core, its tests and
// its benchmarks; callers outside use the handle of core/threaded_search.h.
#ifndef TARNWICK_CORE_WORKER_POOL_H
#define TARNWICK_CORE_WORKER_POOL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick {

class WorkerPool {
public:
    // thread_count threads in all, the caller's included: 1 starts none.
    // Values below 1 count as 1. Fewer when the system refuses to start
    // more or has no memory to start them (thread_count() tells); the
    // results never depend on the count.
    explicit WorkerPool(int32_t thread_count);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int32_t thread_count() const { return static_cast<int32_t>(workers_.size()) + 1; }

    // The workers that take tasks now, from 0 to thread_count() - 1. A
    // worker that another program's thread pushes off its processor while
    // it holds a task holds up the whole batch for a time slice, so when a
    // batch waits that long for its last tasks, half the workers stand down
    // (they sleep); after a long run of batches without such a wait, one
    // comes back. On a machine that other work keeps busy the pool thus
    // settles at the workers that find a processor of their own. Which
    // thread runs which task never changes a result.
    int32_t active_workers() const { return active_.load(std::memory_order_relaxed); }

    // Calls task(i) once for every i from 0 to count - 1, on the pool's
    // threads and the caller's, and returns when every call has returned.
    // Which thread runs which task is left to chance, so a task must write
    // only what belongs to its own i. One batch at a time: not re-entrant.
    template <class Task>
    void run(int32_t count, const Task& task) {
        begin(count, task);
        finish();
    }

    // run in two halves, so that the caller can do other work while the
    // workers start on the batch: begin hands the tasks out, finish runs
    // whatever no worker has claimed and returns when every task is done.
    // task must live until finish returns; no other batch in between.
    template <class Task>
    void begin(int32_t count, const Task& task) {
        begin_batch(count, [](const void* context, int32_t i) { (*static_cast<const Task*>(context))(i); },
                    &task);
    }
    void finish();

private:
    using TaskFunction = void (*)(const void* context, int32_t i);

    void begin_batch(int32_t count, TaskFunction function, const void* context);
    // Claims and runs tasks of the batch numbered batch while any are left.
    void work_on(uint32_t batch);
    void worker_main(int32_t index);
    // After a batch whose last tasks kept the caller waiting for waited.
    void adapt(std::chrono::steady_clock::duration waited);

    std::vector<std::thread> workers_;
    std::mutex mutex_;                  // for activate_ only
    std::condition_variable activate_;  // more active workers, for those standing down
    std::atomic<bool> stopping_{false};  // set under mutex_
    // Moves on when a batch comes for sleeping workers (or the pool stops).
    std::atomic<uint32_t> wake_epoch_{0};
    std::atomic<int32_t> sleepers_{0};  // workers asleep on wake_epoch_, or about to be
    // Workers 0 to active_ - 1 take tasks; changed by the caller only.
    std::atomic<int32_t> active_{0};
    int32_t calm_batches_ = 0;  // the caller's: batches since the last long wait

    // The ticket: the batch's number in the high half, the next task to
    // claim in the low half, or kClosed while the caller sets up a batch. A
    // task is claimed by advancing the ticket from the value it was read
    // at, so no worker can claim a task of a batch that is over.
    std::atomic<uint64_t> ticket_{0};
    std::atomic<int32_t> tasks_done_{0};
    // The batch; written only while the ticket is closed.
    std::atomic<int32_t> task_count_{0};
    std::atomic<TaskFunction> function_{nullptr};
    std::atomic<const void*> context_{nullptr};
    bool open_ = false;  // the caller's: a batch handed out and not finished
};

}  // namespace tarnwick

#endif  // TARNWICK_CORE_WORKER_POOL_H
