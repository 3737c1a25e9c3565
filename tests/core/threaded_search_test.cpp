// The threaded position search against the plain one: on random rooms,
// scans and settings, for one, two and many threads and for every distance
// kernel, the same pose to the bit, the same Randomizer state, and over a
// run of sweeps (search, then map_update at the pose found) the same map.
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/brennic.h"
#include "core/distance_kernels.h"
#include "core/layout_calls.h"
#include "core/normal_draw.h"
#include "core/threaded_search.h"
#include "core/worker_pool.h"
#include "random/random.h"
#include "random/ziggurat.h"
#include "tests/support/records.h"

namespace {

using tarnwick::DistanceKernelId;
using tarnwick_test::TestMap;
using tarnwick_test::TestScan;

constexpr int32_t kThreadCounts[] = {1, 2, 3, 8};

bool same_pose(const Position& a, const Position& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

Position plain_search(Position start, const Map* map, const Scan* scan, double deviation_xy_mm,
                      double deviation_theta_degrees, int32_t iteration_limit, Randomizer* randomizer) {
    return tarnwick::search_position(start, Laser{}, map, scan, deviation_xy_mm, deviation_theta_degrees,
                                     iteration_limit, randomizer);
}

// A room of random walls seen from a robot: the obstacle points are samples
// of the walls in the robot's frame at the true pose, with a few free points
// (beams without echo) among them.
struct Room {
    struct Wall {
        double x0, y0, x1, y1;
    };
    std::vector<Wall> walls;
    double side_mm;

    Room(std::mt19937_64& engine, double side) : side_mm(side) {
        std::uniform_real_distribution<double> across(0.1 * side, 0.9 * side);
        const int walls_count = std::uniform_int_distribution<int>(3, 9)(engine);
        for (int i = 0; i < walls_count; ++i) {
            walls.push_back({across(engine), across(engine), across(engine), across(engine)});
        }
    }

    TestScan sweep(std::mt19937_64& engine, Position truth, int32_t points) const {
        TestScan scan;
        const double theta = (3.141592653589793 * truth.theta_degrees) / 180.0;
        const double c = std::cos(theta);
        const double s = std::sin(theta);
        std::uniform_real_distribution<double> along(0.0, 1.0);
        std::uniform_int_distribution<size_t> pick(0, walls.size() - 1);
        for (int32_t j = 0; j < points; ++j) {
            if (along(engine) < 0.1) {
                scan.add(along(engine) * 3000 + 100, along(engine) * 3000 - 1500, FREE_VALUE);
                continue;
            }
            const Wall& w = walls[pick(engine)];
            const double t = along(engine);
            const double dx = (w.x0 + t * (w.x1 - w.x0)) - truth.x_mm;
            const double dy = (w.y0 + t * (w.y1 - w.y0)) - truth.y_mm;
            if (std::hypot(dx, dy) < 400) {
                continue;  // too close for the hole width to give a gradient
            }
            scan.add(c * dx + s * dy, -s * dx + c * dy);
        }
        return scan;
    }
};

struct Settings {
    double deviation_xy_mm;
    double deviation_theta_degrees;
    int32_t iteration_limit;
    int32_t seed;
};

class ThreadedSearchTest : public testing::TestWithParam<DistanceKernelId> {
protected:
    void SetUp() override {
        if (!tarnwick::distance_kernel_supported(GetParam())) {
            GTEST_SKIP() << tarnwick::distance_kernel_name(GetParam()) << " does not run here";
        }
        previous_ = tarnwick::distance_kernel_active();
        ASSERT_TRUE(tarnwick::distance_kernel_force(GetParam()));
        for (const int32_t count : kThreadCounts) {
            threads_.push_back(count == 1 ? nullptr : tarnwick_threads_new(count));
        }
    }
    void TearDown() override {
        for (TarnwickThreads* t : threads_) {
            tarnwick_threads_free(t);
        }
        tarnwick::distance_kernel_force(previous_);
    }

    // The plain search and the threaded one on every thread count, from the
    // same Randomizer state: same pose, same final state. Returns the pose.
    Position expect_same_search(Position start, const Map* map, const Scan* scan, const Settings& s,
                                Randomizer* randomizer) {
        std::vector<unsigned char> before(random_size());
        std::memcpy(before.data(), randomizer, random_size());
        const Position plain = plain_search(start, map, scan, s.deviation_xy_mm, s.deviation_theta_degrees,
                                            s.iteration_limit, randomizer);
        for (size_t t = 0; t < threads_.size(); ++t) {
            SCOPED_TRACE("threads " + std::to_string(kThreadCounts[t]));
            Randomizer* twin = static_cast<Randomizer*>(std::malloc(random_size()));
            std::memcpy(twin, before.data(), random_size());
            const Position threaded = rmhc_position_search_threaded(
                start, map, scan, s.deviation_xy_mm, s.deviation_theta_degrees, s.iteration_limit, twin,
                threads_[t]);
            EXPECT_TRUE(same_pose(threaded, plain))
                << threaded.x_mm << " " << threaded.y_mm << " " << threaded.theta_degrees << " against "
                << plain.x_mm << " " << plain.y_mm << " " << plain.theta_degrees;
            EXPECT_EQ(std::memcmp(twin, randomizer, random_size()), 0) << "another Randomizer state";
            std::free(twin);
        }
        return plain;
    }

    std::vector<TarnwickThreads*> threads_;

private:
    DistanceKernelId previous_ = DistanceKernelId::scalar;
};

// Random rooms, a few sweeps each: the map grows from the poses found, so
// the later searches run on maps that the earlier ones shaped.
TEST_P(ThreadedSearchTest, MatchesThePlainSearchOnRandomRooms) {
    int narrowed_somewhere = 0;
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 engine(seed);
        const int32_t size = std::uniform_int_distribution<int32_t>(60, 240)(engine);
        const double scale = std::uniform_real_distribution<double>(0.01, 0.05)(engine);
        const Room room(engine, size / scale);
        TestMap plain_map(size, scale, UNEXPLORED_VALUE);
        TestMap threaded_map(size, scale, UNEXPLORED_VALUE);
        const Settings s{std::uniform_real_distribution<double>(20, 200)(engine),
                         std::uniform_real_distribution<double>(2, 25)(engine),
                         std::uniform_int_distribution<int32_t>(1, 250)(engine),
                         std::uniform_int_distribution<int32_t>(-100000, 100000)(engine)};
        Randomizer* randomizer = random_new(s.seed);
        Position truth{room.side_mm / 2, room.side_mm / 2, 0};
        for (int sweep = 0; sweep < 4; ++sweep) {
            TestScan scan = room.sweep(engine, truth, std::uniform_int_distribution<int32_t>(1, 700)(engine));
            Position found = truth;
            if (sweep > 0) {
                const Position guess{truth.x_mm + 60, truth.y_mm - 40, truth.theta_degrees + 2};
                const uint32_t seed_before = randomizer->seed;
                found = expect_same_search(guess, &plain_map.map, scan.get(), s, randomizer);
                narrowed_somewhere += randomizer->seed != seed_before && !same_pose(found, guess);
            }
            map_update(&plain_map.map, scan.get(), found, 50, 600);
            // The threaded side integrates its own finding.
            map_update(&threaded_map.map, scan.get(), found, 50, 600);
            truth.x_mm += 80;
            truth.theta_degrees += 3;
        }
        EXPECT_EQ(plain_map.pixels, threaded_map.pixels);
        random_free(randomizer);
    }
    EXPECT_GT(narrowed_somewhere, 8) << "the searches should find better poses than their guesses";
}

// The edges of the rules: no allowance, thresholds of 0 and 1, zero
// deviations, seed 0, a start off the map, scans without obstacle points.
TEST_P(ThreadedSearchTest, MatchesThePlainSearchAtTheEdges) {
    std::mt19937_64 engine(77);
    const Room room(engine, 4000);
    TestMap map(100, 0.025, UNEXPLORED_VALUE);
    const Position truth{2000, 2000, 10};
    TestScan sweep = room.sweep(engine, truth, 300);
    map_update(&map.map, sweep.get(), truth, 200, 600);
    TestScan free_only;
    free_only.add(1000, 0, FREE_VALUE).add(0, 1000, FREE_VALUE);
    TestScan empty;

    struct Case {
        const char* what;
        Position start;
        TestScan* scan;
        Settings settings;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"no allowance", {2050, 1980, 12}, &sweep, {50, 5, 0, 3}},
        {"negative allowance", {2050, 1980, 12}, &sweep, {50, 5, -4, 3}},
        {"allowance 1", {2050, 1980, 12}, &sweep, {50, 5, 1, 3}},
        {"allowance 2", {2050, 1980, 12}, &sweep, {50, 5, 2, 5}},
        {"allowance 3", {2050, 1980, 12}, &sweep, {50, 5, 3, 5}},
        {"allowance 10", {2050, 1980, 12}, &sweep, {50, 5, 10, 9}},
        {"zero deviations", {2050, 1980, 12}, &sweep, {0, 0, 50, 9}},
        {"seed 0", {2050, 1980, 12}, &sweep, {50, 5, 50, 0}},
        {"start off the map", {-9000, 2000, 0}, &sweep, {50, 5, 60, 11}},
        {"start not a number", {nan, 2000, 0}, &sweep, {50, 5, 60, 11}},
        {"free points only", {2000, 2000, 0}, &free_only, {50, 5, 60, 11}},
        {"no points", {2000, 2000, 0}, &empty, {50, 5, 60, 11}},
        {"wide deviations", {2300, 1700, 40}, &sweep, {2000, 90, 300, 13}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Randomizer* randomizer = random_new(c.settings.seed);
        expect_same_search(c.start, &map.map, c.scan->get(), c.settings, randomizer);
        random_free(randomizer);
    }
}

// Every short allowance, from 1 up: the batches then end at the first place
// where a narrowing could fall, at the end of the search, or both, and the
// batch drawn ahead is sometimes not drawn at all.
TEST_P(ThreadedSearchTest, MatchesThePlainSearchForEveryShortAllowance) {
    std::mt19937_64 engine(91);
    const Room room(engine, 4000);
    TestMap map(100, 0.025, UNEXPLORED_VALUE);
    const Position truth{2000, 2000, 10};
    TestScan sweep = room.sweep(engine, truth, 200);
    map_update(&map.map, sweep.get(), truth, 200, 600);
    int improved = 0;
    for (int32_t allowance = 1; allowance <= 80; ++allowance) {
        SCOPED_TRACE("allowance " + std::to_string(allowance));
        Randomizer* randomizer = random_new(allowance * 7 + 1);
        const Position start{2040, 1970, 13};
        const Position found = expect_same_search(start, &map.map, sweep.get(), {40, 4, allowance, 0}, randomizer);
        improved += !same_pose(found, start);
        random_free(randomizer);
    }
    EXPECT_GT(improved, 40) << "most searches should move from their start";
}

INSTANTIATE_TEST_SUITE_P(Kernels, ThreadedSearchTest, testing::ValuesIn(tarnwick::kDistanceKernels),
                         [](const testing::TestParamInfo<DistanceKernelId>& info) {
                             return std::string(tarnwick::distance_kernel_name(info.param));
                         });

// The batch scorer gives distance_scan_to_map's own result for every pose.
TEST(DistancesScanToMap, EqualsTheDistanceOfEachPose) {
    std::mt19937_64 engine(5);
    const Room room(engine, 4000);
    TestMap map(100, 0.025, UNEXPLORED_VALUE);
    TestScan sweep = room.sweep(engine, {2000, 2000, 0}, 400);
    map_update(&map.map, sweep.get(), {2000, 2000, 0}, 120, 600);
    std::vector<Position> poses;
    for (int i = 0; i < 200; ++i) {
        poses.push_back({1500.0 + 5 * i, 2500.0 - 3 * i, -100.0 + i});
    }
    poses.push_back({-1e9, 0, 0});
    TarnwickThreads* threads = tarnwick_threads_new(4);
    EXPECT_EQ(tarnwick_threads_count(threads), 4);
    for (TarnwickThreads* t : {static_cast<TarnwickThreads*>(nullptr), threads}) {
        std::vector<int32_t> distances(poses.size(), -7);
        distances_scan_to_map(&map.map, sweep.get(), poses.data(), static_cast<int32_t>(poses.size()),
                              distances.data(), t);
        for (size_t i = 0; i < poses.size(); ++i) {
            ASSERT_EQ(distances[i], distance_scan_to_map(&map.map, sweep.get(), poses[i])) << "pose " << i;
        }
        EXPECT_EQ(distances.back(), -1);
    }
    tarnwick_threads_free(threads);
}

// Every task of every batch runs exactly once, whatever the batch size, with
// work done between begin and finish, and after the workers have fallen asleep.
TEST(WorkerPool, RunsEveryTaskOnceInEveryBatch) {
    for (const int32_t threads : {1, 2, 5}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        tarnwick::WorkerPool pool(threads);
        EXPECT_EQ(pool.thread_count(), threads);
        const int32_t sizes[] = {0, 1, 2, 3, 7, 64, 1000, 1, 0, 5};
        for (int round = 0; round < 30; ++round) {
            const int32_t size = sizes[round % 10];
            std::vector<std::atomic<int32_t>> runs(static_cast<size_t>(size));
            const auto task = [&](int32_t i) { runs[static_cast<size_t>(i)].fetch_add(1); };
            if (round % 3 == 0) {
                pool.run(size, task);
            } else {
                if (round % 3 == 2) {
                    // Long enough for idle workers to go to sleep: begin must wake them.
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                pool.begin(size, task);
                std::this_thread::sleep_for(std::chrono::microseconds(round % 3 == 1 ? 50 : 0));
                pool.finish();
            }
            for (int32_t i = 0; i < size; ++i) {
                ASSERT_EQ(runs[static_cast<size_t>(i)].load(), 1) << "round " << round << ", task " << i;
            }
        }
    }
}

// Two batches at a time, as the search hands them out: the next is begun
// while the last tasks of the one before still run, and is either drained
// (every task runs once) or cancelled (its unclaimed tasks never run, and
// cancel returns only once every task it let run has returned). Batches of
// every size, tasks that sometimes take long enough for the other threads
// to take the rest of a range, for 2, 3 and 8 threads.
TEST(WorkerPool, RunsTwoBatchesAtATime) {
    struct Counts {
        std::vector<std::atomic<int32_t>> started, finished;
        explicit Counts(size_t n) : started(n), finished(n) {}
    };
    constexpr int kBatches = 200;
    constexpr size_t kBatchCount = kBatches;
    for (const int32_t threads : {2, 3, 8}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        tarnwick::WorkerPool pool(threads);
        const int32_t sizes[] = {0, 1, 2, 3, 7, 8, 64, 300, 5, 16};
        std::vector<std::unique_ptr<Counts>> counts;
        std::vector<std::function<void(int32_t)>> tasks;
        std::vector<bool> cancelled;
        std::vector<uint32_t> numbers;
        std::vector<int32_t> ran_by_cancel(kBatchCount, 0);  // tasks of a cancelled batch that ran
        counts.reserve(kBatches);
        tasks.reserve(kBatches);
        for (int b = 0; b < kBatches; ++b) {
            const int32_t size = sizes[b % 10];
            counts.push_back(std::make_unique<Counts>(static_cast<size_t>(size)));
            Counts* c = counts.back().get();
            const bool slow = b % 7 == 3;
            tasks.emplace_back([c, slow](int32_t i) {
                c->started[static_cast<size_t>(i)].fetch_add(1);
                if (slow && i % 5 == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                c->finished[static_cast<size_t>(i)].fetch_add(1);
            });
            numbers.push_back(pool.begin_next(size, tasks.back()));
            cancelled.push_back(b % 4 == 1);
            if (b > 0) {
                pool.wait(numbers[static_cast<size_t>(b - 1)]);
                const Counts& before = *counts[static_cast<size_t>(b - 1)];
                for (size_t i = 0; i < before.started.size(); ++i) {
                    ASSERT_EQ(before.finished[i].load(), before.started[i].load())
                        << "batch " << b - 1 << ", task " << i << " still runs after the wait";
                }
            }
            if (cancelled.back()) {
                if (b % 8 == 1) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));  // let workers claim some
                }
                pool.cancel();
                for (size_t i = 0; i < c->started.size(); ++i) {
                    ASSERT_EQ(c->finished[i].load(), c->started[i].load())
                        << "batch " << b << ", task " << i << " still runs after the cancel";
                    ran_by_cancel[static_cast<size_t>(b)] += c->started[i].load();
                }
            } else if (b % 3 == 0) {
                pool.drain(numbers.back());  // else the next begin leaves it to the threads
            }
        }
        pool.finish();
        for (size_t b = 0; b < counts.size(); ++b) {
            for (size_t i = 0; i < counts[b]->started.size(); ++i) {
                const int32_t runs = counts[b]->started[i].load();
                if (cancelled[b]) {
                    ASSERT_LE(runs, 1) << "batch " << b << ", task " << i;
                    ran_by_cancel[b] -= runs;  // back to 0 unless one ran after the cancel
                } else {
                    ASSERT_EQ(runs, 1) << "batch " << b << ", task " << i;
                }
                ASSERT_EQ(counts[b]->finished[i].load(), runs);
            }
            ASSERT_EQ(ran_by_cancel[b], 0) << "batch " << b << ": a task ran after the cancel";
        }
    }
}

}  // namespace

namespace {

// A worker that holds a task for a long while (as when another program takes
// its processor) makes half the workers stand down; they come back after a
// long run of batches without such a wait. Every task still runs once.
TEST(WorkerPool, StandsWorkersDownAfterALongWaitAndCallsThemBack) {
    tarnwick::WorkerPool pool(4);
    ASSERT_EQ(pool.thread_count(), 4);
    ASSERT_EQ(pool.active_workers(), 3);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> held{false};
    std::vector<std::atomic<int32_t>> runs(8);
    const auto holding = [&](int32_t i) {
        if (std::this_thread::get_id() != caller && !held.exchange(true)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        runs[static_cast<size_t>(i)].fetch_add(1);
    };
    pool.begin(static_cast<int32_t>(runs.size()), holding);
    while (!held.load()) {
        std::this_thread::yield();  // until a worker holds a task
    }
    pool.finish();
    for (const std::atomic<int32_t>& r : runs) {
        EXPECT_EQ(r.load(), 1);
    }
    EXPECT_EQ(pool.active_workers(), 1);

    std::vector<std::atomic<int32_t>> quick(64);
    const auto count = [&](int32_t i) { quick[static_cast<size_t>(i)].fetch_add(1); };
    int64_t batches = 0;
    for (; pool.active_workers() < 3 && batches < 200000; ++batches) {
        pool.run(static_cast<int32_t>(quick.size()), count);
    }
    EXPECT_EQ(pool.active_workers(), 3) << "after " << batches << " batches";
    for (const std::atomic<int32_t>& r : quick) {
        ASSERT_EQ(r.load(), batches);
    }
}

}  // namespace

namespace {

// Workers that have fallen asleep between batches wake for the next one:
// some task of it runs on a worker, not only on the caller.
TEST(WorkerPool, SleepingWorkersWakeForTheNextBatch) {
    tarnwick::WorkerPool pool(3);
    ASSERT_EQ(pool.active_workers(), 2);
    const std::thread::id caller = std::this_thread::get_id();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Far longer than the workers spin before they sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::atomic<int32_t> on_workers{0};
        std::vector<std::atomic<int32_t>> runs(16);
        const auto task = [&](int32_t i) {
            on_workers.fetch_add(std::this_thread::get_id() != caller ? 1 : 0);
            runs[static_cast<size_t>(i)].fetch_add(1);
        };
        pool.begin(static_cast<int32_t>(runs.size()), task);
        // Leave the tasks to the workers for a while (a liveness bound, not a speed).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (on_workers.load() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        pool.finish();
        EXPECT_GT(on_workers.load(), 0) << "no worker woke for the batch";
        for (const std::atomic<int32_t>& r : runs) {
            ASSERT_EQ(r.load(), 1);
        }
    }
}

}  // namespace

namespace {

// The search's inlined draw gives random_normal's value and state, bit for
// bit, on every path of the Ziggurat: the one-step layer test and the
// fallbacks (the wedges and the tail), which must show up among the draws.
TEST(NormalDraws, GivesRandomNormalsValuesAndStates) {
    struct Case {
        int32_t seed;
        double mean;
        double deviation;
    };
    const Case cases[] = {{1, 0, 1},           {-7, 1234.5, 100},      {0x5eed, -3e4, 20},
                          {0, 5, 7},           {INT32_MIN, 0.25, 1e-3}, {INT32_MAX, 1e9, 1e6},
                          {987654321, -0.0, 0}, {42, 7, -2.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        Randomizer* plain = random_new(c.seed);
        Randomizer* inlined = random_new(c.seed);
        tarnwick::NormalDraws draws(inlined);
        int32_t fallbacks = 0;
        for (int32_t i = 0; i < 20000; ++i) {
            uint32_t one_step = draws.seed();
            shr3_seeded(&one_step);
            const double expected = random_normal(plain, c.mean, c.deviation);
            const double got = draws.next(c.mean, c.deviation);
            ASSERT_EQ(std::memcmp(&expected, &got, sizeof got), 0) << "draw " << i << ": " << got
                                                                   << " against " << expected;
            ASSERT_EQ(draws.seed(), plain->seed) << "draw " << i;
            fallbacks += draws.seed() != one_step;
        }
        if (c.seed != 0) {  // seed 0 never moves
            EXPECT_GT(fallbacks, 20) << "the draws should take the Ziggurat's slower paths too";
        }
        random_free(plain);
        random_free(inlined);
    }
}

}  // namespace
