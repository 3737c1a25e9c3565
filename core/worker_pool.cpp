// The worker pool. Between batches a worker spins for a short while before it
// sleeps: the search hands out its batches back to back, microseconds apart,
// and waking a sleeping thread would cost more than a batch. The caller never
// waits for a worker that has not started: it runs unclaimed tasks itself and
// waits only for the tasks that others have claimed.
#include "core/worker_pool.h"

#include <chrono>
#include <exception>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tarnwick {

namespace {

// How long an idle worker keeps spinning before it sleeps.
constexpr std::chrono::microseconds kSpinTime{300};
// A wait for the last tasks of a batch this long means that a worker lost
// its processor while it held a task: tasks take microseconds, time slices
// milliseconds.
constexpr std::chrono::milliseconds kStalled{2};
// Batches without such a wait before one more worker comes back.
constexpr int32_t kCalmBatchesPerWorker = 512;
constexpr uint32_t kClosed = 0xFFFFFFFFu;

inline void relax(int32_t spins) {
    if (spins % 64 == 63) {
        std::this_thread::yield();  // on a busy machine, let a thread with work run
        return;
    }
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

inline uint32_t batch_of(uint64_t ticket) {
    return static_cast<uint32_t>(ticket >> 32);
}
inline uint32_t task_of(uint64_t ticket) {
    return static_cast<uint32_t>(ticket);
}

}  // namespace

WorkerPool::WorkerPool(int32_t thread_count) {
    ticket_.store(uint64_t{kClosed}, std::memory_order_relaxed);  // batch 0, closed
    for (int32_t i = 1; i < thread_count; ++i) {
        try {
            const int32_t index = i - 1;
            workers_.emplace_back([this, index] { worker_main(index); });
        } catch (const std::exception&) {
            // The system has no more threads to give, or no memory to start
            // one: work with those there are. Leaving the constructor by the
            // exception instead would destroy running threads.
            break;
        }
    }
    {
        // Under the lock: a worker that started before this looks at it
        // under the lock too, so it either sees it or is woken.
        std::lock_guard<std::mutex> lock(mutex_);
        active_.store(static_cast<int32_t>(workers_.size()), std::memory_order_relaxed);
    }
    activate_.notify_all();
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_.store(true, std::memory_order_seq_cst);
    }
    wake_epoch_.fetch_add(1, std::memory_order_seq_cst);
    wake_epoch_.notify_all();
    activate_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
}

void WorkerPool::work_on(uint32_t batch) {
    uint64_t ticket = ticket_.load(std::memory_order_acquire);
    for (;;) {
        if (batch_of(ticket) != batch || task_of(ticket) == kClosed) {
            return;
        }
        // Read before the claim; a successful claim proves they were this batch's.
        const int32_t count = task_count_.load(std::memory_order_relaxed);
        const TaskFunction function = function_.load(std::memory_order_relaxed);
        const void* const context = context_.load(std::memory_order_relaxed);
        const uint32_t task = task_of(ticket);
        if (task >= static_cast<uint32_t>(count)) {
            return;
        }
        if (ticket_.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
            function(context, static_cast<int32_t>(task));
            tasks_done_.fetch_add(1, std::memory_order_release);
            ticket = ticket_.load(std::memory_order_acquire);
        }
    }
}

void WorkerPool::begin_batch(int32_t count, TaskFunction function, const void* context) {
    // The ticket is closed between batches, so these writes race with no claim.
    const uint32_t batch = batch_of(ticket_.load(std::memory_order_relaxed)) + 1;
    task_count_.store(count > 0 ? count : 0, std::memory_order_relaxed);
    function_.store(function, std::memory_order_relaxed);
    context_.store(context, std::memory_order_relaxed);
    tasks_done_.store(0, std::memory_order_relaxed);
    open_ = true;
    if (active_.load(std::memory_order_relaxed) == 0 || count <= 1) {
        // Nothing to share: the caller runs it all in finish. The ticket
        // stays closed, with the batch's number for finish to claim under.
        ticket_.store((uint64_t{batch} << 32) | kClosed, std::memory_order_relaxed);
        return;
    }
    // Sleeping workers wait on the wake epoch, not on a lock: a worker that
    // lost its processor while holding a lock would put the caller to sleep
    // as well. A worker counts itself among the sleepers before it checks
    // the ticket for the last time, and the caller publishes the ticket
    // before it counts them (both in the one total order of these
    // operations), so either the worker sees the new batch or the caller
    // sees the sleeper and moves the epoch on, which the worker's wait
    // notices even if it has not begun.
    ticket_.store(uint64_t{batch} << 32, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
        wake_epoch_.fetch_add(1, std::memory_order_seq_cst);
        wake_epoch_.notify_all();
    }
}

void WorkerPool::finish() {
    if (!open_) {
        return;
    }
    open_ = false;
    const uint64_t ticket = ticket_.load(std::memory_order_relaxed);
    const uint32_t batch = batch_of(ticket);
    const int32_t count = task_count_.load(std::memory_order_relaxed);
    if (task_of(ticket) == kClosed) {  // never shared
        const TaskFunction function = function_.load(std::memory_order_relaxed);
        const void* const context = context_.load(std::memory_order_relaxed);
        for (int32_t i = 0; i < count; ++i) {
            function(context, i);
        }
        adapt(std::chrono::steady_clock::duration::zero());  // no worker to wait for
        return;
    }
    work_on(batch);
    const auto waiting_since = std::chrono::steady_clock::now();
    for (int32_t spins = 0; tasks_done_.load(std::memory_order_acquire) < count; ++spins) {
        relax(spins);
    }
    // Close it: a worker that read the open ticket now fails to claim.
    ticket_.exchange((uint64_t{batch} << 32) | kClosed, std::memory_order_acq_rel);
    adapt(std::chrono::steady_clock::now() - waiting_since);
}

void WorkerPool::adapt(std::chrono::steady_clock::duration waited) {
    const int32_t active = active_.load(std::memory_order_relaxed);
    if (waited >= kStalled) {
        active_.store(active / 2, std::memory_order_relaxed);  // the others stand down
        calm_batches_ = 0;
        return;
    }
    if (active < static_cast<int32_t>(workers_.size()) && ++calm_batches_ >= kCalmBatchesPerWorker) {
        calm_batches_ = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            active_.store(active + 1, std::memory_order_relaxed);
        }
        activate_.notify_all();
    }
}

void WorkerPool::worker_main(int32_t index) {
    uint32_t seen = 0;
    for (;;) {
        if (index >= active_.load(std::memory_order_relaxed)) {
            // Standing down: asleep until the caller calls this worker back.
            std::unique_lock<std::mutex> lock(mutex_);
            activate_.wait(lock, [&] {
                return index < active_.load(std::memory_order_relaxed) ||
                       stopping_.load(std::memory_order_acquire);
            });
            if (stopping_.load(std::memory_order_acquire)) {
                return;
            }
        }
        uint64_t ticket = ticket_.load(std::memory_order_acquire);
        const auto give_up = std::chrono::steady_clock::now() + kSpinTime;
        for (int32_t spins = 0; batch_of(ticket) == seen || task_of(ticket) == kClosed; ++spins) {
            if (stopping_.load(std::memory_order_acquire)) {
                return;
            }
            relax(spins);
            if (spins % 256 == 255 && std::chrono::steady_clock::now() > give_up) {
                const uint32_t epoch = wake_epoch_.load(std::memory_order_seq_cst);
                sleepers_.fetch_add(1, std::memory_order_seq_cst);
                const uint64_t now = ticket_.load(std::memory_order_seq_cst);
                if ((batch_of(now) == seen || task_of(now) == kClosed) &&
                    !stopping_.load(std::memory_order_seq_cst)) {
                    wake_epoch_.wait(epoch, std::memory_order_seq_cst);
                }
                sleepers_.fetch_sub(1, std::memory_order_relaxed);
            }
            if (index >= active_.load(std::memory_order_relaxed)) {
                break;  // stood down meanwhile
            }
            ticket = ticket_.load(std::memory_order_acquire);
        }
        if (index >= active_.load(std::memory_order_relaxed)) {
            continue;  // asleep above, not on this batch
        }
        seen = batch_of(ticket);
        work_on(seen);
    }
}

}  // namespace tarnwick
