// The core's fatal conditions and the host's own failures, through the
// gateway: each becomes a MATLAB error and the process goes on.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/brennic.h"
#include "common/fatal.h"
#include "gateway_calls.h"
#include "mex_host.h"

#if defined(__SANITIZE_ADDRESS__)
#define TARNWICK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNWICK_TEST_ASAN 1
#endif
#endif

#ifdef TARNWICK_TEST_ASAN
// Under AddressSanitizer a request it cannot serve must come back as NULL, as
// from the plain allocator, instead of ending the test; and a request above
// 1 GiB counts as one it cannot serve.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=1024";
}
#endif

namespace {

using namespace gateway_calls;
using mex_host::scalar;

class GatewayFatal : public ::testing::Test {
protected:
    void TearDown() override { mex_host::reset(); }
};

// Makes every heap request above about 1 GiB fail while it lives.
class HeapLimit {
public:
    HeapLimit() {
#ifndef TARNWICK_TEST_ASAN
        getrlimit(RLIMIT_AS, &saved_);
        std::FILE* statm = std::fopen("/proc/self/statm", "r");
        unsigned long pages = 0;
        if (statm != nullptr) {
            if (std::fscanf(statm, "%lu", &pages) != 1) {
                pages = 0;
            }
            std::fclose(statm);
        }
        rlimit limited = saved_;
        limited.rlim_cur = pages * 4096ul + (1ul << 30);
        setrlimit(RLIMIT_AS, &limited);
#endif
    }
    ~HeapLimit() {
#ifndef TARNWICK_TEST_ASAN
        setrlimit(RLIMIT_AS, &saved_);
#endif
    }
    HeapLimit(const HeapLimit&) = delete;
    HeapLimit& operator=(const HeapLimit&) = delete;

private:
    rlimit saved_{};
};

TEST_F(GatewayFatal, AFailedCoreAllocationIsAnOutOfMemoryError) {
    std::string message;
    std::string identifier;
    {
        const HeapLimit limit;
        identifier = error_of(1, "Map_init", {scalar(TARNWICK_MAX_MAP_PIXELS), scalar(1)}, &message);
    }
    EXPECT_EQ(identifier, "tarnwick:outOfMemory");
    const uint64_t bytes = 2ull * TARNWICK_MAX_MAP_PIXELS * TARNWICK_MAX_MAP_PIXELS;
    EXPECT_EQ(message, "Unable to allocate " + std::to_string(bytes) + " bytes");
    // The half-made map is not kept: no record, no handle, and the module
    // goes on working.
    EXPECT_EQ(mex_host::live_blocks(), 0u);
    EXPECT_EQ(image(make_map(4, 1)).size(), 16u);
}

// A map and a scan of two obstacle points, written straight into the scan:
// at a hole width of 100 mm the first point, (1040, 0), has a one-pixel
// gradient and the second, (1000, 300), none.
struct GradientWorld {
    const mxArray* map = make_map(32, 3.2);
    ScanHandles scan = make_scan(LaserFields{}, 1);

    void set_points(const std::vector<std::pair<double, double>>& points) {
        Scan& s = *record<Scan>(scan.scan);
        s.point_count = static_cast<int32_t>(points.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            s.point_x_mm[i] = points[i].first;
            s.point_y_mm[i] = points[i].second;
            s.point_value[i] = OBSTACLE_VALUE;
        }
    }
    std::string update(std::string* message = nullptr) {
        return error_of(0, "Map_update",
                        {map, scan.scan, position_struct(1000, 1000, 0), scalar(50), scalar(100)},
                        message);
    }
};

TEST_F(GatewayFatal, ARayWithoutGradientIsAnErrorAndEarlierRaysStay) {
    GradientWorld first_only;
    first_only.set_points({{1040, 0}});
    ASSERT_EQ(first_only.update(), "");
    const std::vector<uint8_t> after_first = image(first_only.map);
    ASSERT_NE(after_first, image(make_map(32, 3.2))) << "the first ray must paint";

    GradientWorld both;
    both.set_points({{1040, 0}, {1000, 300}});
    std::string message;
    EXPECT_EQ(both.update(&message), "tarnwick:noErrorGradient");
    EXPECT_EQ(message, "map_update: No error gradient: try increasing hole width");
    EXPECT_EQ(image(both.map), after_first);
}

TEST_F(GatewayFatal, TheCallersFatalHandlerIsBackAfterEveryCall) {
    const TarnwickFatalHandler mine = [](TarnwickFatal, const char*) {};
    const TarnwickFatalHandler before = tarnwick_set_fatal_handler(mine);
    GradientWorld world;
    world.set_points({{1000, 300}});
    EXPECT_EQ(world.update(), "tarnwick:noErrorGradient");
    EXPECT_EQ(error_of(1, "Map_init", {scalar(0), scalar(1)}), "tarnwick:outOfRange");
    make_map(4, 1);
    EXPECT_EQ(tarnwick_set_fatal_handler(before), mine);
}

TEST_F(GatewayFatal, AHostAllocationFailureLeavesNoRecord) {
    struct Case {
        const char* what;
        std::size_t successes;  // mxMalloc calls that succeed before the failure
        int nlhs;
        const char* command;
    };
    const Case cases[] = {
        {"the map record", 0, 1, "Map_init"},
        {"the randomizer record", 0, 1, "Randomizer_init"},
        {"the scan record", 0, 1, "Scan_init"},
#if TARNWICK_MACOS_VARIANT
        {"the laser record after the scan record", 1, 2, "Scan_init"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Arguments arguments;
        if (std::string(c.command) == "Map_init") {
            arguments = {scalar(8), scalar(1)};
        } else if (std::string(c.command) == "Randomizer_init") {
            arguments = {scalar(1)};
        } else {
            arguments = {laser_struct(LaserFields{}), scalar(1)};
        }
        const std::size_t persistent = mex_host::persistent_blocks();
        mex_host::fail_allocations_after(c.successes);
        std::string message;
        EXPECT_EQ(error_of(c.nlhs, c.command, arguments, &message), "tarnwick:internalError");
        EXPECT_EQ(message, "Out of memory") << "the host's own message is kept";
        mex_host::fail_allocations_after(SIZE_MAX);
        EXPECT_EQ(mex_host::persistent_blocks(), persistent);
        EXPECT_EQ(mex_host::live_blocks(), persistent);
    }
    EXPECT_EQ(image(make_map(4, 1)).size(), 16u);
}

}  // namespace
