// A small pool of worker threads that run one batch of independent tasks at a
// time, the caller's thread working alongside them. Owned by whoever creates
// it: the core keeps no pool of its own. Private to the core, its tests and
// its benchmarks; callers outside use the handle of core/threaded_search.h.
#ifndef TARNWICK_CORE_WORKER_POOL_H
#define TARNWICK_CORE_WORKER_POOL_H

#include <atomic>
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
    void worker_main();

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> stopping_{false};  // set under mutex_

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
