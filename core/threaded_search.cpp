// The batched, threaded position search; see core/threaded_search.h.
//
// Early rejection is exact: pixels are never negative and at most N of the
// scan's N obstacle points land on the map, so once a partial pixel sum S of
// a candidate satisfies S * 1024 >= current * N, its distance
// (S_full * 1024) / n, with n <= N, cannot fall below current, and it fails.
// A sum of integers does not depend on order, so the obstacle points are
// visited brightest first: ordered by the pixel under them at the best pose
// known (at the start and at the first narrowing), highest first. The candidates
// are drawn around that pose and mostly find similar pixels, so their sums
// climb fastest at the start and a poor candidate shows it early. Before the
// first ordering they are interleaved (every 16th point, then the next
// 16th...), so that any block of them samples the whole sweep.
#include "core/threaded_search.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>
#include <new>
#include <thread>
#include <vector>

#include "core/distance_kernels.h"
#include "core/normal_draw.h"
#include "core/worker_pool.h"

struct TarnwickThreads {
    explicit TarnwickThreads(int32_t thread_count) : pool(thread_count) {}
    tarnwick::WorkerPool pool;
};

namespace tarnwick {

namespace {

// Asks for the lines of count elements from first at once, for writing or
// for reading: where another processor holds them, the requests then overlap
// instead of waiting one after another. Never changes a result.
template <class T>
void fetch_lines(const T* first, size_t count, bool for_writing) {
    const char* const begin = reinterpret_cast<const char*>(first);
    const size_t bytes = count * sizeof(T);
    for (size_t at = 0; at < bytes; at += 64) {
        if (for_writing) {
            __builtin_prefetch(begin + at, 1);
        } else {
            __builtin_prefetch(begin + at, 0);
        }
    }
}

// Points between two visits of the same part of the sweep.
constexpr int32_t kInterleave = 16;
// Candidates per thread in a batch, and the fewest in a batch: enough to
// keep every thread busy while the fastest rejections finish and to make the
// hand-over between batches (some microseconds on two threads) rare. Little
// is drawn in vain: a batch ends where a narrowing could fall.
constexpr int32_t kCandidatesPerThread = 16;
constexpr int32_t kLeastCandidatesPerBatch = 64;
// Candidates per task: a rejection takes a fraction of a microsecond, and a
// claim somewhat less while a thread claims from its own range, far more
// when it takes a task from another's; a task holds several, and is small
// enough that the last ones of a batch even the threads out.
constexpr int32_t kCandidatesPerTask = 8;
// Stands for "rejected before the end": above every real distance.
constexpr int32_t kRejected = INT32_MAX;

// The scan's obstacle points alone, interleaved.
struct ObstaclePoints {
    std::vector<double> x_mm, y_mm;
    std::vector<int32_t> value;  // OBSTACLE_VALUE throughout

    explicit ObstaclePoints(const Scan* scan) {
        std::vector<int32_t> obstacles;
        for (int32_t j = 0; j < scan->point_count; ++j) {
            if (scan->point_value[j] == OBSTACLE_VALUE) {
                obstacles.push_back(j);
            }
        }
        const size_t count = obstacles.size();
        x_mm.reserve(count);
        y_mm.reserve(count);
        for (size_t first = 0; first < static_cast<size_t>(kInterleave); ++first) {
            for (size_t i = first; i < count; i += kInterleave) {
                x_mm.push_back(scan->point_x_mm[obstacles[i]]);
                y_mm.push_back(scan->point_y_mm[obstacles[i]]);
            }
        }
        value.assign(count, OBSTACLE_VALUE);
    }
    int32_t count() const { return static_cast<int32_t>(value.size()); }

    // Reorders the points by pixel[j] (-1 to 65535), highest first, points
    // of equal high byte in their present order: a counting sort on the high
    // byte, exact enough for an order that only has to be a good guess.
    void order_by(const std::vector<int32_t>& pixel) {
        constexpr int32_t kBuckets = 257;  // -1 and the 256 high bytes
        const auto bucket = [&](size_t j) { return kBuckets - 1 - ((pixel[j] + 256) >> 8); };
        int32_t starts[kBuckets + 1] = {};
        for (size_t j = 0; j < pixel.size(); ++j) {
            ++starts[bucket(j) + 1];
        }
        for (int32_t b = 0; b < kBuckets; ++b) {
            starts[b + 1] += starts[b];
        }
        ordered_x_.resize(x_mm.size());
        ordered_y_.resize(y_mm.size());
        fetch_lines(ordered_x_.data(), ordered_x_.size(), true);  // the other threads read them last
        fetch_lines(ordered_y_.data(), ordered_y_.size(), true);
        for (size_t j = 0; j < pixel.size(); ++j) {
            const int32_t to = starts[bucket(j)]++;
            ordered_x_[static_cast<size_t>(to)] = x_mm[j];
            ordered_y_[static_cast<size_t>(to)] = y_mm[j];
        }
        x_mm.swap(ordered_x_);
        y_mm.swap(ordered_y_);
    }

private:
    std::vector<double> ordered_x_, ordered_y_;  // order_by's working space
};

// Scores candidates against one map and scan, each with a bound. On a line
// of its own: every thread reads it for every candidate, and a line shared
// with the caller's busy variables would travel to each of them at every
// write.
class alignas(64) CandidateScorer {
public:
    CandidateScorer(const Map* map, const Scan* scan)
        : points_(scan), kernel_(bounded_distance_kernel()), pixels_(points_.value.size()) {
        inputs_.pixels = map->pixels;
        inputs_.size = map->size_pixels;
        inputs_.point_x_mm = points_.x_mm.data();
        inputs_.point_y_mm = points_.y_mm.data();
        inputs_.point_value = points_.value.data();
        inputs_.point_count = points_.count();
        scale_ = map->scale_pixels_per_mm;
    }

    // Visits the points brightest first at pose from now on. Not while
    // candidates are being scored: the points move.
    void order_points(Position pose) {
        if (inputs_.point_count == 0) {
            return;
        }
        DistanceInputs inputs = inputs_;
        set_pose_products(&inputs, scale_, pose.x_mm, pose.y_mm, pose.theta_degrees);
        pixels_under_points(inputs, pixels_.data());
        points_.order_by(pixels_);
        inputs_.point_x_mm = points_.x_mm.data();
        inputs_.point_y_mm = points_.y_mm.data();
    }

    // The candidate's distance when it is below current (or -1 when no point
    // lands on the map and current allows the end of the sum); otherwise
    // kRejected or a distance of at least current, both failures.
    int32_t score(Position candidate, int32_t current) const {
        const int64_t limit = int64_t{current} * inputs_.point_count;
        if (inputs_.point_count == 0 || limit <= 0) {
            return kRejected;  // nothing can beat a distance of 0 or -1
        }
        DistanceInputs inputs = inputs_;
        set_pose_products(&inputs, scale_, candidate.x_mm, candidate.y_mm, candidate.theta_degrees);
        const DistanceSum sum = kernel_(inputs, limit);
        if (reached_limit(sum, limit)) {
            return kRejected;
        }
        if (sum.count == 0) {
            return -1;
        }
        return static_cast<int32_t>((sum.sum * 1024) / sum.count);
    }

private:
    ObstaclePoints points_;
    BoundedDistanceKernel kernel_;
    std::vector<int32_t> pixels_;  // order_points' working space
    DistanceInputs inputs_{};
    double scale_ = 0;
};

// A batch of candidates drawn ahead, with what the replay needs. On a line
// of its own, for the same reason as the scorer.
struct alignas(64) Batch {
    std::vector<Position> candidates;
    std::vector<uint32_t> state_after;  // the Randomizer's state after each draw
    std::vector<int32_t> distances;
    int32_t size = 0;
    int32_t bound = 0;  // the best distance known when it was handed out

    explicit Batch(int32_t capacity) : candidates(capacity), state_after(capacity), distances(capacity) {}

    void draw(int32_t count, Randomizer* randomizer, Position centre, double sxy, double sth) {
        fetch_lines(candidates.data(), static_cast<size_t>(count), true);  // the other threads read them last
        fetch_lines(state_after.data(), static_cast<size_t>(count), true);
        size = count;
        NormalDraws draws(randomizer);
        for (int32_t i = 0; i < count; ++i) {
            // Always three draws per candidate, in this order.
            candidates[i].x_mm = draws.next(centre.x_mm, sxy);
            candidates[i].y_mm = draws.next(centre.y_mm, sxy);
            candidates[i].theta_degrees = draws.next(centre.theta_degrees, sth);
            // The tables never change: the seed is the whole state.
            state_after[i] = draws.seed();
        }
        randomizer->seed = draws.seed();
    }

    // Scores candidates first to end - 1 in order. The bound is the best
    // distance known when the batch began, lowered by every distance found
    // here for an earlier candidate: by the time the replay reaches a
    // candidate, the best distance is at most each of these.
    void score(const CandidateScorer& scorer, int32_t first, int32_t end, int32_t bound) {
        for (int32_t i = first; i < end; ++i) {
            const int32_t d = scorer.score(candidates[i], bound);
            distances[i] = d;
            if (d >= 0 && d < bound) {
                bound = d;
            }
        }
    }

    void score_task(const CandidateScorer& scorer, int32_t task) {
        const int32_t first = task * kCandidatesPerTask;
        const int32_t end = std::min(size, first + kCandidatesPerTask);
        // The caller drew them: fetch them all at once rather than at each
        // candidate, and the next task's too, which is most often the same
        // thread's next.
        const int32_t ahead = std::min(size, end + kCandidatesPerTask);
        for (int32_t i = first; i < ahead; i += 2) {
            __builtin_prefetch(&candidates[static_cast<size_t>(i)]);
        }
        score(scorer, first, end, bound);
    }
    int32_t task_count() const { return (size + kCandidatesPerTask - 1) / kCandidatesPerTask; }
};

// How many candidates the next batch should hold, with failures counted so
// far: no more than the search can still score, and none beyond the first
// candidate at which a narrowing could fall (one comes only once the
// failures pass a third of the limit), since everything drawn after a
// narrowing is drawn in vain. Any size gives the same search; this one
// wastes the least. 0 or less: the search may end within the present batch.
int32_t batch_size(int32_t capacity, int32_t failures, int32_t third, int32_t iteration_limit) {
    int32_t size = std::min(capacity, iteration_limit - failures);
    if (failures <= third) {
        size = std::min(size, third + 1 - failures);
    }
    return size;
}

Position search(Position start, const Map* map, const Scan* scan, double deviation_xy_mm,
                double deviation_theta_degrees, int32_t iteration_limit, Randomizer* randomizer,
                WorkerPool* pool) {
    int32_t current = distance_scan_to_map(map, scan, start);
    int32_t last = current;  // the distance at the last narrowing
    Position centre = start;
    Position best = start;
    int32_t failures = 0;
    double sxy = deviation_xy_mm;
    double sth = deviation_theta_degrees;
    if (iteration_limit <= 0) {
        return start;  // no draw is made
    }
    const int32_t third = iteration_limit / 3;

    CandidateScorer scorer(map, scan);
    scorer.order_points(start);
    int32_t narrowings = 0;
    // On one thread, one candidate at a time, each against the best distance
    // so far. On several, while the threads score a batch, the caller draws
    // the next one as if no narrowing were to fall in this one and every
    // candidate in it failed, and hands it out at once: a worker that runs
    // out of this one's tasks goes on with it while the caller finishes this
    // one and replays it, instead of waiting for the replay and for the news
    // of the next batch to cross between processors. Its bound is the best
    // distance before that replay, at least the best when the replay reaches
    // any of its candidates. If a narrowing does fall, it is taken back and
    // the draw is dropped.
    const bool threaded = pool != nullptr && pool->thread_count() > 1;
    const int32_t capacity =
        threaded ? std::max(kLeastCandidatesPerBatch, pool->thread_count() * kCandidatesPerThread) : 1;
    Batch batches[2] = {Batch(capacity), Batch(capacity)};
    // The tasks' own view of their batch, each on a line of its own.
    struct alignas(64) ScoreTask {
        Batch* batch;
        const CandidateScorer* scorer;
        void operator()(int32_t task) const { batch->score_task(*scorer, task); }
    };
    const ScoreTask score_first{&batches[0], &scorer};
    const ScoreTask score_second{&batches[1], &scorer};
    Batch* batch = &batches[0];
    Batch* next = &batches[1];
    uint32_t handed_out = 0;  // the pool's number for batch
    const auto hand_out = [&](Batch* b) {
        b->bound = current;
        return b == &batches[0] ? pool->begin_next(b->task_count(), score_first)
                                : pool->begin_next(b->task_count(), score_second);
    };
    batch->draw(batch_size(capacity, failures, third, iteration_limit), randomizer, centre, sxy, sth);
    if (threaded) {
        handed_out = hand_out(batch);
    }

    for (;;) {
        bool next_drawn = false;  // and handed out
        uint32_t next_handed_out = 0;
        if (threaded) {
            const int32_t ahead = batch_size(capacity, failures + batch->size, third, iteration_limit);
            if (ahead > 0) {
                next->draw(ahead, randomizer, centre, sxy, sth);
                next_handed_out = hand_out(next);
                next_drawn = true;
            }
            pool->wait(handed_out);
        } else {
            batch->score(scorer, 0, batch->size, current);
        }

        // The sequential rules, candidate by candidate.
        fetch_lines(batch->distances.data(), static_cast<size_t>(batch->size), false);  // others wrote some
        for (int32_t i = 0; i < batch->size; ++i) {
            const int32_t d = batch->distances[i];
            if (d >= 0 && d < current) {
                best = batch->candidates[i];
                current = d;
            } else {
                ++failures;
            }
            if (failures > third && current < last) {
                sxy *= 0.5;
                sth *= 0.5;
                centre = best;
                last = current;
                failures = 0;
                randomizer->seed = batch->state_after[i];  // the later draws were made in vain
                if (next_drawn) {
                    pool->cancel();  // before the points move
                    next_drawn = false;
                }
                if (++narrowings == 1) {
                    // The next candidates are drawn around it. Later narrowings
                    // move the centre by less than the deviations before them,
                    // and the order stays as good a guess; a new one would
                    // cost the caller the pixels under every point and a sort
                    // while the others wait, and the others a new copy of the
                    // points.
                    scorer.order_points(best);
                }
                break;
            }
            if (failures >= iteration_limit) {
                randomizer->seed = batch->state_after[i];
                if (next_drawn) {
                    pool->cancel();  // its tasks use what is freed on return
                }
                return best;
            }
        }
        if (!next_drawn) {
            next->draw(batch_size(capacity, failures, third, iteration_limit), randomizer, centre, sxy,
                       sth);
            if (threaded) {
                next_handed_out = hand_out(next);
            }
        }
        std::swap(batch, next);
        handed_out = next_handed_out;
    }
}

}  // namespace

}  // namespace tarnwick

extern "C" {

int32_t tarnwick_hardware_threads(void) {
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : static_cast<int32_t>(std::min<unsigned>(hardware, 1024));
}

TarnwickThreads* tarnwick_threads_new(int32_t thread_count) {
    try {
        return new TarnwickThreads(thread_count > 0 ? thread_count : tarnwick_hardware_threads());
    } catch (const std::exception&) {  // no memory, or the system refused a thread
        return nullptr;                   // the caller's thread alone
    }
}

void tarnwick_threads_free(TarnwickThreads* threads) {
    delete threads;
}

int32_t tarnwick_threads_count(const TarnwickThreads* threads) {
    return threads != nullptr ? threads->pool.thread_count() : 1;
}

Position rmhc_position_search_threaded(Position start, const Map* map, const Scan* scan,
                                       double deviation_xy_mm, double deviation_theta_degrees,
                                       int32_t iteration_limit, Randomizer* randomizer,
                                       TarnwickThreads* threads) {
    // The batches' working memory comes from the C++ heap: an exhausted heap
    // goes through the fatal funnel like every other failed allocation of
    // the core, never as an exception out of a C function.
    try {
        return tarnwick::search(start, map, scan, deviation_xy_mm, deviation_theta_degrees,
                                iteration_limit, randomizer, threads != nullptr ? &threads->pool : nullptr);
    } catch (const std::bad_alloc&) {
        tarnwick_fatal(TARNWICK_FATAL_OUT_OF_MEMORY, "Unable to allocate the threaded search's working memory\n");
    }
}

void distances_scan_to_map(const Map* map, const Scan* scan, const Position* poses,
                           int32_t pose_count, int32_t* distances, TarnwickThreads* threads) {
    const auto score = [&](int32_t i) { distances[i] = distance_scan_to_map(map, scan, poses[i]); };
    if (threads != nullptr) {
        threads->pool.run(pose_count, score);
    } else {
        for (int32_t i = 0; i < pose_count; ++i) {
            score(i);
        }
    }
}

}  // extern "C"
