// The threaded search when the C++ heap runs out. Its working memory (the
// batches, the compact points) comes from operator new; this program replaces
// operator new with one that can be told to fail the n-th allocation from
// now, and makes every allocation of a search fail in turn. Each failure must
// reach the fatal funnel with the search's own message (never an exception
// out of the C function, never a crash), a handler that throws must leave the
// thread handle usable, and a handle made while allocations fail must still
// search as the plain search does.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fatal.h"
#include "core/brennic.h"
#include "core/layout_calls.h"
#include "core/threaded_search.h"
#include "random/random.h"
#include "tests/support/records.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARNWICK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TARNWICK_SANITIZED 1
#endif
#endif

namespace {

// Allocations left before the one that fails; below 0, none fails.
std::atomic<int64_t> allocations_before_failure{-1};
// Allocations made since the last reset.
std::atomic<int64_t> allocations_made{0};

void fail_allocation_after(int64_t allocations) {
    allocations_made.store(0);
    allocations_before_failure.store(allocations);
}

void allocate_normally() {
    allocations_before_failure.store(-1);
}

}  // namespace

#ifndef TARNWICK_SANITIZED
// The sanitizers bring their own operator new; under them the tests skip.
// GCC sees the replaced operator delete free what operator new returned and
// warns that the two do not match: here they do, by construction.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
    allocations_made.fetch_add(1);
    if (allocations_before_failure.load() >= 0 && allocations_before_failure.fetch_sub(1) == 0) {
        throw std::bad_alloc();
    }
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}
void* operator new[](std::size_t size) {
    return ::operator new(size);
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}
// The same for what is aligned to more than the default (the pool keeps its
// lines apart).
void* operator new(std::size_t size, std::align_val_t alignment) {
    allocations_made.fetch_add(1);
    if (allocations_before_failure.load() >= 0 && allocations_before_failure.fetch_sub(1) == 0) {
        throw std::bad_alloc();
    }
    const std::size_t align = static_cast<std::size_t>(alignment);
    void* block = std::aligned_alloc(align, (size + align - 1) / align * align);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return ::operator new(size, alignment);
}
void operator delete(void* block, std::align_val_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
    std::free(block);
}
#endif

namespace {

using tarnwick_test::TestMap;
using tarnwick_test::TestScan;

constexpr char kSearchOutOfMemory[] = "Unable to allocate the threaded search's working memory\n";

// A small room, learned from one sweep, and a guess beside the truth.
struct Scene {
    TestMap map{80, 0.025, UNEXPLORED_VALUE};
    TestScan scan;
    Position guess{1650, 1580, 8};

    Scene() {
        for (int32_t j = 0; j < 200; ++j) {
            // The walls of a 2.4 m square around the robot at (1600, 1600).
            const double t = -1200 + 12.0 * (j % 200);
            const double points[4][2] = {{t, -1200}, {1200, t}, {-t, 1200}, {-1200, -t}};
            scan.add(points[j % 4][0], points[j % 4][1]);
        }
        scan.add(2500, 0, FREE_VALUE);
        map_update(&map.map, scan.get(), {1600, 1600, 0}, 120, 600);
    }

    Position search(TarnwickThreads* threads, Randomizer* randomizer) {
        return rmhc_position_search_threaded(guess, &map.map, scan.get(), 80, 6, 300, randomizer, threads);
    }

    Position plain_search(Randomizer* randomizer) {
        return tarnwick::search_position(guess, Laser{}, &map.map, scan.get(), 80, 6, 300, randomizer);
    }
};

bool same_pose(const Position& a, const Position& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

struct FatalReport {
    TarnwickFatal kind;
    std::string message;
};

[[noreturn]] void throw_report(TarnwickFatal kind, const char* message) {
    throw FatalReport{kind, message};
}

class ThreadedSearchMemoryDeathTest : public testing::Test {
protected:
    void SetUp() override {
#ifdef TARNWICK_SANITIZED
        GTEST_SKIP() << "the sanitizer's operator new cannot be replaced";
#endif
    }
    void TearDown() override { allocate_normally(); }

    // The allocations that one search makes on threads.
    int64_t allocations_of_a_search(TarnwickThreads* threads) {
        Randomizer* randomizer = random_new(5);
        fail_allocation_after(-1);
        scene.search(threads, randomizer);
        const int64_t made = allocations_made.load();
        random_free(randomizer);
        return made;
    }

    Scene scene;
};

// Every allocation of the search, failed in turn, ends the process through
// the funnel with the search's message and status 1, on the caller's thread
// alone and on three threads.
TEST_F(ThreadedSearchMemoryDeathTest, EveryFailedAllocationEndsThroughTheFunnel) {
    // The child starts afresh rather than from a fork of a process with
    // worker threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TarnwickThreads* three = tarnwick_threads_new(3);
    ASSERT_EQ(tarnwick_threads_count(three), 3);
    for (TarnwickThreads* threads : {static_cast<TarnwickThreads*>(nullptr), three}) {
        const int64_t allocations = allocations_of_a_search(threads);
        ASSERT_GT(allocations, 0) << "the search should allocate its working memory";
        for (int64_t failing = 0; failing < allocations; ++failing) {
            SCOPED_TRACE("threads " + std::to_string(tarnwick_threads_count(threads)) +
                         ", allocation " + std::to_string(failing));
            const auto child = [&] {
                Randomizer* randomizer = random_new(5);
                fail_allocation_after(failing);
                scene.search(threads, randomizer);
                std::_Exit(7);  // the search ended normally: wrong
            };
            EXPECT_EXIT(child(), testing::ExitedWithCode(1), std::string("^") + kSearchOutOfMemory + "$");
        }
    }
    tarnwick_threads_free(three);
}

// A handler that throws out of the failed allocation (as the checked calls
// and the gateway's do) leaves the handle usable: the next search on it
// gives the plain search's pose and Randomizer state.
TEST_F(ThreadedSearchMemoryDeathTest, AThrowingHandlerLeavesTheHandleUsable) {
    TarnwickThreads* three = tarnwick_threads_new(3);
    const int64_t allocations = allocations_of_a_search(three);
    Randomizer* reference = random_new(9);
    const Position plain = scene.plain_search(reference);
    const TarnwickFatalHandler previous = tarnwick_set_thread_fatal_handler(throw_report);
    for (int64_t failing = 0; failing < allocations; ++failing) {
        SCOPED_TRACE("allocation " + std::to_string(failing));
        Randomizer* randomizer = random_new(9);
        bool reported = false;
        fail_allocation_after(failing);
        try {
            scene.search(three, randomizer);
        } catch (const FatalReport& report) {
            reported = report.kind == TARNWICK_FATAL_OUT_OF_MEMORY && report.message == kSearchOutOfMemory;
        }
        allocate_normally();
        EXPECT_TRUE(reported);
        random_free(randomizer);

        randomizer = random_new(9);
        EXPECT_TRUE(same_pose(scene.search(three, randomizer), plain));
        EXPECT_EQ(std::memcmp(randomizer, reference, random_size()), 0);
        random_free(randomizer);
    }
    tarnwick_set_thread_fatal_handler(previous);
    random_free(reference);
    tarnwick_threads_free(three);
}

// A handle made while its allocations fail is NULL or has fewer threads, and
// the search on it is still the plain search.
TEST_F(ThreadedSearchMemoryDeathTest, AHandleMadeShortOfMemoryStillSearchesExactly) {
    Randomizer* reference = random_new(11);
    const Position plain = scene.plain_search(reference);
    fail_allocation_after(-1);
    tarnwick_threads_free(tarnwick_threads_new(4));
    const int64_t allocations = allocations_made.load();
    ASSERT_GT(allocations, 0);
    int null_handles = 0;
    for (int64_t failing = 0; failing < allocations; ++failing) {
        SCOPED_TRACE("allocation " + std::to_string(failing));
        fail_allocation_after(failing);
        TarnwickThreads* threads = tarnwick_threads_new(4);
        allocate_normally();
        null_handles += threads == nullptr;
        EXPECT_LE(tarnwick_threads_count(threads), 4);
        Randomizer* randomizer = random_new(11);
        EXPECT_TRUE(same_pose(scene.search(threads, randomizer), plain));
        EXPECT_EQ(std::memcmp(randomizer, reference, random_size()), 0);
        random_free(randomizer);
        tarnwick_threads_free(threads);
    }
    EXPECT_GE(null_handles, 1) << "the handle's own allocation failing gives NULL";
    random_free(reference);
}

}  // namespace
