// The checked calls and the C++ records over them: every fatal condition of
// the core comes back as a status or a tarnwick::Error, the process goes on,
// and the records stay usable.
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/brennic_status.h"
#include "core/tarnwick.hpp"
#include "tests/support/records.h"

#if defined(__SANITIZE_ADDRESS__)
#define TARNWICK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNWICK_TEST_ASAN 1
#endif
#endif

#if defined(TARNWICK_TEST_ASAN)
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
#endif

namespace {

using tarnwick_test::TestMap;
using tarnwick_test::TestScan;

constexpr double kScale = 0.01;  // pixels per mm: 32 pixels over 3.2 m
const Position kRobot = {1000, 1000, 0};
const char kNoGradient[] = "map_update: No error gradient: try increasing hole width";

int process_handler_calls = 0;
void count_process_handler(TarnwickFatal, const char*) { ++process_handler_calls; }

Laser small_laser() {
    return Laser{5, 1.0, 180.0, 4000.0, 0, 0.0};
}

// G = 0 for obstacle and free points alike at hole width 100 mm: the checked
// update reports it, neither the thread's nor the process's handler is left
// changed, and the process-wide handler is never called.
TEST(CheckedCallsTest, NoErrorGradientIsReported) {
    struct Case {
        const char* name;
        int32_t value;
        int32_t quality;
    };
    const Case cases[] = {{"obstacle point", OBSTACLE_VALUE, 50},
                          {"free point", FREE_VALUE, 50},
                          {"quality 0", OBSTACLE_VALUE, 0}};
    const TarnwickFatalHandler before = tarnwick_set_fatal_handler(count_process_handler);
    for (const Case& c : cases) {
        TestMap test_map(32, kScale, UNEXPLORED_VALUE);
        TestScan test_scan;
        test_scan.add(1000, 300, c.value);
        EXPECT_EQ(tarnwick_map_update_checked(&test_map.map, test_scan.get(), kRobot, c.quality, 100),
                  TARNWICK_NO_ERROR_GRADIENT)
            << c.name;
        EXPECT_STREQ(tarnwick_last_failure_message(), kNoGradient) << c.name;
    }
    EXPECT_EQ(process_handler_calls, 0);
    EXPECT_EQ(tarnwick_set_fatal_handler(before), count_process_handler);
    EXPECT_EQ(tarnwick_set_thread_fatal_handler(nullptr), nullptr);
    EXPECT_STREQ(tarnwick_status_name(TARNWICK_NO_ERROR_GRADIENT), "no error gradient");
}

// The failing ray stops the update where map_update stops: the rays before
// it are in the map, the ones after it are not, and the map takes the next
// update as usual.
TEST(CheckedCallsTest, FailedUpdateLeavesAUsableMap) {
    TestMap only_first(32, kScale, UNEXPLORED_VALUE);
    TestScan first;
    first.add(1000, 300);  // G = 1 at hole width 140
    map_update(&only_first.map, first.get(), kRobot, 50, 140);

    TestMap test_map(32, kScale, UNEXPLORED_VALUE);
    TestScan three;
    three.add(1000, 300).add(960, 0).add(-1000, 0);  // the second has no gradient
    EXPECT_EQ(tarnwick_map_update_checked(&test_map.map, three.get(), kRobot, 50, 140),
              TARNWICK_NO_ERROR_GRADIENT);
    EXPECT_EQ(test_map.pixels, only_first.pixels);

    EXPECT_EQ(tarnwick_map_update_checked(&test_map.map, first.get(), kRobot, 50, 600), TARNWICK_OK);
    map_update(&only_first.map, first.get(), kRobot, 50, 600);
    EXPECT_EQ(test_map.pixels, only_first.pixels);
}

// A scan of a negative capacity asks for more than any heap holds: the
// checked init reports it and leaves the record as it was.
TEST(CheckedCallsTest, ImpossibleScanIsReported) {
    Scan scan;
    std::memset(&scan, 0x5a, sizeof scan);
    Scan untouched = scan;
#if TARNWICK_MACOS_VARIANT
    const TarnwickStatus status = tarnwick_scan_init_checked(&scan, 5, -1);
#else
    const TarnwickStatus status = tarnwick_scan_init_checked(&scan, -1, 5, 1.0, 180.0, 4000.0, 0, 0.0);
#endif
    EXPECT_EQ(status, TARNWICK_OUT_OF_MEMORY);
    EXPECT_STREQ(tarnwick_last_failure_message(), "Unable to allocate 18446744073709551576 bytes");
    EXPECT_EQ(std::memcmp(&scan, &untouched, sizeof scan), 0);
}

// Each thread has its own handler and its own last message.
TEST(CheckedCallsTest, ThreadsReportTheirOwnFailures) {
    std::string failing_message;
    std::string passing_message = "unchanged";
    TarnwickStatus failing = TARNWICK_OK;
    TarnwickStatus passing = TARNWICK_NO_ERROR_GRADIENT;
    std::thread failing_thread([&] {
        for (int i = 0; i < 200; ++i) {
            TestMap test_map(32, kScale, UNEXPLORED_VALUE);
            TestScan test_scan;
            test_scan.add(1000, 300);
            failing = tarnwick_map_update_checked(&test_map.map, test_scan.get(), kRobot, 50, 100);
        }
        failing_message = tarnwick_last_failure_message();
    });
    std::thread passing_thread([&] {
        for (int i = 0; i < 200; ++i) {
            TestMap test_map(32, kScale, UNEXPLORED_VALUE);
            TestScan test_scan;
            test_scan.add(1000, 300);
            passing = tarnwick_map_update_checked(&test_map.map, test_scan.get(), kRobot, 50, 600);
        }
        passing_message = tarnwick_last_failure_message();
    });
    failing_thread.join();
    passing_thread.join();
    EXPECT_EQ(failing, TARNWICK_NO_ERROR_GRADIENT);
    EXPECT_EQ(failing_message, kNoGradient);
    EXPECT_EQ(passing, TARNWICK_OK);
    EXPECT_EQ(passing_message, "");
}

// The C++ records raise tarnwick::Error with the kind and the core's message.
TEST(CppRecordsTest, FailuresAreErrorsOfTheirKind) {
    tarnwick::core::Map map(32, 3.2);
    tarnwick::core::Scan scan(small_laser(), 1);
    scan.update({0, 1000, 0, 1000, 0}, 100.0, 0.0, 0.0);
    try {
        map.update(scan, kRobot, 50, 0.0);
        ADD_FAILURE() << "no error for hole width 0";
    } catch (const tarnwick::Error& error) {
        EXPECT_EQ(error.kind(), tarnwick::ErrorKind::no_error_gradient);
        EXPECT_STREQ(error.what(), kNoGradient);
    }
    map.update(scan, kRobot, 50, 600.0);  // the map is still usable

    try {
        tarnwick::core::Scan impossible(small_laser(), -1);
        ADD_FAILURE() << "no error for a negative span";
    } catch (const tarnwick::Error& error) {
        EXPECT_EQ(error.kind(), tarnwick::ErrorKind::out_of_memory);
    }
    EXPECT_THROW(scan.update({1, 2, 3}, 100.0, 0.0, 0.0), std::invalid_argument);
    EXPECT_THROW(map.set_image(std::vector<uint8_t>(10)), std::invalid_argument);
}

// One cycle through the C++ records gives the plain calls' bits in either
// layout; moved-from records release nothing twice.
TEST(CppRecordsTest, CycleMatchesThePlainCalls) {
    const Laser laser = small_laser();
    const std::vector<int32_t> sweep = {0, 1000, 0, 1500, 800};
    const Position start = {1600, 1600, 0};

    tarnwick::core::Map map(32, 3.2);
    tarnwick::core::Scan scan(laser, 2);
    tarnwick::core::Randomizer randomizer(7);
    scan.update(sweep, 100.0, 10.0, 1.0);
    map.update(scan, start, 50, 600.0);
    tarnwick::core::Randomizer copy = randomizer;
    const Position found = tarnwick::core::search(start, map, scan, 100.0, 20.0, 50, randomizer);
    map.update(scan, found, 50, 600.0);
    tarnwick::core::Map moved = std::move(map);

    Map plain_map;
    map_init(&plain_map, 32, 3.2);
    Scan plain_scan;
    tarnwick::init_scan(&plain_scan, laser, 2);
    Randomizer* plain_randomizer = random_new(7);
    tarnwick::update_scan(&plain_scan, laser, sweep.data(), 100.0, 10.0, 1.0);
    map_update(&plain_map, &plain_scan, start, 50, 600.0);
    const Position plain_found = tarnwick::search_position(start, laser, &plain_map, &plain_scan, 100.0, 20.0, 50,
                                                           plain_randomizer);
    map_update(&plain_map, &plain_scan, plain_found, 50, 600.0);

    EXPECT_EQ(std::memcmp(&found, &plain_found, sizeof found), 0);
    std::vector<uint8_t> plain_image(32 * 32);
    map_get(&plain_map, plain_image.data());
    EXPECT_EQ(moved.image(), plain_image);
    EXPECT_EQ(copy.normal(0.0, 1.0), tarnwick::core::Randomizer(7).normal(0.0, 1.0));

    random_free(plain_randomizer);
    scan_free(&plain_scan);
    map_free(&plain_map);
}

// Under an address-space limit the largest map and, once the heap is
// exhausted, a Randomizer cannot be had: the checked calls and the C++
// records report it, and the process goes on. Runs in a child process so that
// the limit ends with it; the child reports a failed check on stderr.
TEST(CheckedCallsDeathTest, ExhaustedMemoryIsReported) {
#if defined(TARNWICK_TEST_ASAN)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit leaves";
#endif
    const auto child = [] {
        const auto require = [](bool ok, const char* what) {
            if (!ok) {
                std::fprintf(stderr, "failed: %s\n", what);
                std::exit(1);
            }
        };
        const rlimit limit = {rlim_t{1} << 31, rlim_t{1} << 31};  // 2 GiB: the 4 GiB map cannot fit
        require(setrlimit(RLIMIT_AS, &limit) == 0, "setrlimit");

        Map map;
        std::memset(&map, 0x5a, sizeof map);
        const Map untouched = map;
        require(tarnwick_map_init_checked(&map, 46340, 100.0) == TARNWICK_OUT_OF_MEMORY, "map_init status");
        require(std::strcmp(tarnwick_last_failure_message(), "Unable to allocate 4294791200 bytes") == 0,
                "map_init message");
        require(std::memcmp(&map, &untouched, sizeof map) == 0, "map record untouched");
        bool thrown = false;
        try {
            tarnwick::core::Map too_large(46340, 100.0);
        } catch (const tarnwick::Error& error) {
            thrown = error.kind() == tarnwick::ErrorKind::out_of_memory;
        }
        require(thrown, "Map throws out_of_memory");

        // Exhaust the heap in ever smaller blocks, then ask for a Randomizer.
        std::vector<void*> blocks;
        blocks.reserve(1 << 20);
        for (size_t size = size_t{1} << 26; size >= 64; size /= 2) {
            while (blocks.size() < blocks.capacity()) {
                void* block = std::malloc(size);
                if (block == nullptr) break;
                blocks.push_back(block);
            }
        }
        Randomizer* randomizer = reinterpret_cast<Randomizer*>(&blocks);
        const TarnwickStatus status = tarnwick_random_new_checked(1, &randomizer);
        thrown = false;
        try {
            tarnwick::core::Randomizer refused(1);
        } catch (const tarnwick::Error& error) {
            thrown = error.kind() == tarnwick::ErrorKind::out_of_memory;
        }
        for (void* block : blocks) std::free(block);
        require(status == TARNWICK_OUT_OF_MEMORY && randomizer == nullptr, "random_new status");
        require(thrown, "Randomizer throws out_of_memory");
        std::exit(0);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "^$");
}

}  // namespace
