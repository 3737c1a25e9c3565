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

    // Two batches at a time, so that the workers go on to the next batch
    // while the caller still works on one, waits for its last tasks and
    // looks at its results. begin_next hands out a batch while the one
    // before may still have tasks to claim (threads take those first) and
    // returns its number; drain runs whatever no thread has claimed of a
    // batch; wait returns when every task of a batch is done (it drains it
    // first, and while others finish theirs it runs tasks of its own part
    // of the batch after, if that is out); cancel takes the newest batch's unclaimed tasks back (they
    // never run) and waits for the claimed ones. A task must live until its
    // batch has been waited for; begin waits for the batch two back.
    template <class Task>
    uint32_t begin_next(int32_t count, const Task& task) {
        begin(count, task);
        return newest_;
    }
    void drain(uint32_t batch);
    void wait(uint32_t batch);
    void cancel();

private:
    using TaskFunction = void (*)(const void* context, int32_t i);

    void begin_batch(int32_t count, TaskFunction function, const void* context);
    // Runs tasks of the batch numbered batch while any are left to claim,
    // those of thread self's range first.
    void work_on(uint32_t batch, int32_t self);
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

    // The ticket: the newest batch's number in the high half, and in the
    // low half 0 while workers may join it or kClosed while not. Workers
    // watch it for new batches; tasks are claimed from the ranges.
    std::atomic<uint64_t> ticket_{0};
    // A batch's tasks are cut into one contiguous range per thread taking
    // part (the caller's first), each on a line of its own: a thread claims
    // the tasks of its own range one by one on a line no other thread
    // touches until it runs out, and only then takes tasks from the others'
    // ranges. A task is claimed by advancing its range's word (the batch's
    // number in the high half, the next task in the low half, or kClosed)
    // from the value it was read at, so no thread can claim a task of a
    // batch that is over.
    struct alignas(64) Range {
        std::atomic<uint64_t> claim{uint64_t{0xFFFFFFFFu}};
        std::atomic<int32_t> end{0};  // past its last task
        int32_t start = 0;            // the caller's copy of its first task
        // Its tasks that have run, by whichever thread. On a line of its
        // own: the caller watches it while the owner still claims.
        alignas(64) std::atomic<int32_t> tasks_done{0};
    };
    // A batch, in the slot of its number's parity. Before the caller
    // rewrites a slot for a new batch it closes every range of it with the
    // new number, so a thread that reads anything written after that fails
    // its claim.
    struct Slot {
        // What the threads read, written only when a batch is handed out.
        alignas(64) std::atomic<int32_t> task_count{0};
        std::atomic<int32_t> ranges{0};  // threads taking part, the caller's included
        std::atomic<TaskFunction> function{nullptr};
        std::atomic<const void*> context{nullptr};
        std::vector<Range> range;  // one per thread
        // The caller's: how many tasks of the batch run, once every one
        // is claimed or the rest taken back (-1 until then); whether the
        // caller has waited for them; whether it was handed out at all.
        alignas(64) int32_t runs = 0;
        bool waited = true;
        bool shared = false;
    };
    Slot slots_[2];
    Slot& slot(uint32_t batch) { return slots_[batch & 1u]; }
    // Claims and runs tasks of range r of the batch while any are left, at
    // most most of them; false once there are none (or the batch is over).
    bool run_range(uint32_t batch, Slot& batch_slot, int32_t r, int32_t most = -1);
    // The caller's: the newest batch.
    uint32_t newest_ = 0;
};

}  // namespace tarnwick

#endif  // TARNWICK_CORE_WORKER_POOL_H
