// The SLAM loop never ends its host: a map the heap cannot hold comes back
// as tarnwick::Error, and the program goes on.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/tarnwick.hpp"
#include "slam/slam_loop.h"

namespace tarnwick {
namespace {

#if defined(__SANITIZE_ADDRESS__)
#define TARNWICK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNWICK_TEST_ASAN 1
#endif
#endif

// Runs in a child process under a 2 GiB address-space limit, so the 4 GiB
// pixel array of the largest map cannot be had; a failed check is reported
// on stderr.
TEST(SlamLoopErrorsDeathTest, MapBeyondTheHeapIsAnError) {
#if defined(TARNWICK_TEST_ASAN)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit leaves";
#endif
    const auto child = [] {
        const rlimit limit = {rlim_t{1} << 31, rlim_t{1} << 31};
        if (setrlimit(RLIMIT_AS, &limit) != 0) std::exit(2);
        SlamSettings settings;
        settings.map_size_pixels = 46340;
        settings.map_size_meters = 463.4;
        const Laser laser{360, 10.0, 270.0, 10000.0, 0, 0.0};
        try {
            SlamLoop loop(laser, settings);
            std::fputs("the loop was made\n", stderr);
        } catch (const Error& error) {
            if (error.kind() == ErrorKind::out_of_memory) {
                // The process goes on: a smaller loop works.
                settings.map_size_pixels = 100;
                settings.map_size_meters = 10.0;
                SlamLoop small(laser, settings);
                std::exit(small.map().size_pixels == 100 ? 0 : 1);
            }
            std::fputs("an error of another kind\n", stderr);
        }
        std::exit(1);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace tarnwick
