// The worker pool. Between batches a worker spins for a short while before it
// sleeps: the search hands out its batches back to back, microseconds apart,
// and waking a sleeping thread would cost more than a batch. The caller never
// waits for a worker that has not started: it runs unclaimed tasks itself and
// waits only for the tasks that others have claimed.
#include "core/worker_pool.h"

#include <algorithm>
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

// Writes only a value that differs: a line that other processors read stays
// shared instead of being taken from them for the same value.
template <class T>
void store_changed(std::atomic<T>& at, T value) {
    if (at.load(std::memory_order_relaxed) != value) {
        at.store(value, std::memory_order_release);
    }
}

inline uint32_t batch_of(uint64_t ticket) {
    return static_cast<uint32_t>(ticket >> 32);
}
inline uint32_t task_of(uint64_t ticket) {
    return static_cast<uint32_t>(ticket);
}

}  // namespace

WorkerPool::WorkerPool(int32_t thread_count) {
    // Before any thread starts: if there is no memory for them, the
    // constructor leaves by the exception with nothing to stop.
    for (Slot& batch_slot : slots_) {
        batch_slot.range = std::vector<Range>(static_cast<size_t>(std::max(thread_count, 1)));
    }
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

bool WorkerPool::run_range(uint32_t batch, Slot& batch_slot, int32_t r, int32_t most) {
    Range& range = batch_slot.range[static_cast<size_t>(r)];
    uint64_t claim = range.claim.load(std::memory_order_acquire);
    if (batch_of(claim) != batch || task_of(claim) == kClosed) {
        return false;
    }
    // Read before the claims; a successful claim proves they were this
    // batch's (whatever is written for a later batch comes after that batch
    // has closed this range, and carries the close with it).
    const int32_t end = range.end.load(std::memory_order_acquire);
    const TaskFunction function = batch_slot.function.load(std::memory_order_acquire);
    const void* const context = batch_slot.context.load(std::memory_order_acquire);
    for (;;) {
        if (batch_of(claim) != batch || task_of(claim) == kClosed) {
            return false;
        }
        const uint32_t task = task_of(claim);
        if (task >= static_cast<uint32_t>(end)) {
            return false;
        }
        if (range.claim.compare_exchange_weak(claim, claim + 1, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
            function(context, static_cast<int32_t>(task));
            range.tasks_done.fetch_add(1, std::memory_order_release);
            if (--most == 0) {
                return true;
            }
            claim = range.claim.load(std::memory_order_acquire);
        }
    }
}

void WorkerPool::work_on(uint32_t batch, int32_t self) {
    Slot& batch_slot = slot(batch);
    const int32_t ranges = batch_slot.ranges.load(std::memory_order_acquire);
    if (self < ranges) {
        run_range(batch, batch_slot, self);
    }
    // Then what the others have not claimed yet, the next range first.
    for (int32_t k = 1; k <= ranges; ++k) {
        const int32_t r = (self + k) % ranges;
        if (r != self) {
            run_range(batch, batch_slot, r);
        }
    }
}

void WorkerPool::begin_batch(int32_t count, TaskFunction function, const void* context) {
    const uint32_t batch = newest_ + 1;
    Slot& batch_slot = slot(batch);
    wait(batch - 2);  // the slot's last batch: none of its tasks may still run
    const uint64_t closed = (uint64_t{batch} << 32) | kClosed;
    for (Range& range : batch_slot.range) {
        range.claim.store(closed, std::memory_order_release);
    }
    count = count > 0 ? count : 0;
    newest_ = batch;
    const bool shared = active_.load(std::memory_order_relaxed) > 0 && count > 1;
    batch_slot.shared = shared;
    const int32_t ranges =
        shared ? std::min(count, active_.load(std::memory_order_relaxed) + 1) : 1;
    // An unchanged value is right for this batch too, whichever batch a
    // thread reads it for.
    store_changed(batch_slot.task_count, count);
    store_changed(batch_slot.function, function);
    store_changed(batch_slot.context, context);
    store_changed(batch_slot.ranges, ranges);
    batch_slot.runs = -1;
    batch_slot.waited = false;
    if (!shared) {
        // Nothing to share: the caller runs it all in drain. The ticket
        // stays closed, with the batch's number.
        ticket_.store(closed, std::memory_order_release);
        return;
    }
    for (int32_t r = 0; r < ranges; ++r) {
        Range& range = batch_slot.range[static_cast<size_t>(r)];
        range.start = static_cast<int32_t>(int64_t{count} * r / ranges);
        store_changed(range.end, static_cast<int32_t>(int64_t{count} * (r + 1) / ranges));
        store_changed(range.tasks_done, 0);
        range.claim.store((uint64_t{batch} << 32) | static_cast<uint32_t>(range.start),
                          std::memory_order_release);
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

void WorkerPool::drain(uint32_t batch) {
    Slot& batch_slot = slot(batch);
    if (batch_slot.runs >= 0) {
        return;  // drained or cancelled already
    }
    const int32_t count = batch_slot.task_count.load(std::memory_order_relaxed);
    if (!batch_slot.shared) {
        const TaskFunction function = batch_slot.function.load(std::memory_order_relaxed);
        const void* const context = batch_slot.context.load(std::memory_order_relaxed);
        for (int32_t i = 0; i < count; ++i) {
            function(context, i);
        }
    } else {
        work_on(batch, 0);  // returns once every task is claimed
    }
    batch_slot.runs = count;
}

void WorkerPool::wait(uint32_t batch) {
    Slot& batch_slot = slot(batch);
    if (batch_slot.waited) {
        return;
    }
    if (batch_slot.runs < 0) {
        drain(batch);
    }
    const auto waiting_since = std::chrono::steady_clock::now();
    if (batch_slot.shared) {
        const int32_t ranges = batch_slot.ranges.load(std::memory_order_relaxed);
        for (int32_t spins = 0;; ++spins) {
            int32_t done = 0;
            for (int32_t r = 0; r < ranges; ++r) {
                done += batch_slot.range[static_cast<size_t>(r)].tasks_done.load(std::memory_order_acquire);
            }
            if (done >= batch_slot.runs) {
                break;
            }
            // Rather than wait for the others' last tasks, start on the
            // caller's own part of the batch after, if that is out.
            if (batch + 1 == newest_ && slot(newest_).shared && slot(newest_).runs < 0 &&
                run_range(newest_, slot(newest_), 0, 1)) {
                continue;
            }
            relax(spins);
        }
    }
    batch_slot.waited = true;
    // Close its ranges for the batch that takes the slot next: these writes
    // take the lines from the processors that claimed there now, while the
    // caller has other work, not when it hands that batch out.
    const uint64_t closed = (uint64_t{batch + 2} << 32) | kClosed;
    for (Range& range : batch_slot.range) {
        range.claim.store(closed, std::memory_order_release);
        range.tasks_done.store(0, std::memory_order_relaxed);
    }
    adapt(std::chrono::steady_clock::now() - waiting_since);
}

void WorkerPool::cancel() {
    Slot& batch_slot = slot(newest_);
    if (batch_slot.runs < 0) {
        if (batch_slot.shared) {
            // Closed, each range tells how many of its tasks were claimed.
            const uint64_t closed = (uint64_t{newest_} << 32) | kClosed;
            ticket_.store(closed, std::memory_order_release);
            const int32_t ranges = batch_slot.ranges.load(std::memory_order_relaxed);
            int32_t claimed = 0;
            for (int32_t r = 0; r < ranges; ++r) {
                Range& range = batch_slot.range[static_cast<size_t>(r)];
                const uint64_t last = range.claim.exchange(closed, std::memory_order_acq_rel);
                claimed += static_cast<int32_t>(task_of(last)) - range.start;
            }
            batch_slot.runs = claimed;
        } else {
            batch_slot.runs = 0;
        }
    }
    wait(newest_);
}

void WorkerPool::finish() {
    wait(newest_ - 1);
    wait(newest_);
    if (slot(newest_).shared) {
        // Workers that see it closed stop looking at the batch.
        ticket_.store((uint64_t{newest_} << 32) | kClosed, std::memory_order_release);
    }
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
        // The batch before may still have tasks to claim: those come first,
        // the caller waits for them sooner.
        const uint32_t newest = batch_of(ticket);
        if (newest - seen >= 2) {
            work_on(newest - 1, index + 1);
        }
        seen = newest;
        work_on(seen, index + 1);
    }
}

}  // namespace tarnwick
