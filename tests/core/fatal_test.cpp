// The fatal funnel and the allocators that report through it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/fatal.h"

#if defined(__SANITIZE_ADDRESS__)
// Impossible requests must fail as on a plain heap, not abort the sanitizer.
// The sanitizer still warns first, so the messages below are matched as the
// last whole line rather than the whole output.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
#endif

namespace {

// By default the funnel writes the message, exactly, and ends with status 1.
TEST(FatalDeathTest, DefaultWritesTheMessageAndExitsWithOne) {
    EXPECT_EXIT(tarnwick_fatal(TARNWICK_FATAL_NO_ERROR_GRADIENT,
                               "map_update: No error gradient: try increasing hole width\n"),
                testing::ExitedWithCode(1),
                "^map_update: No error gradient: try increasing hole width\n$");
}

// A failed request reports its byte count as an unsigned 64-bit decimal; a
// negative int_alloc count is widened with its sign first.
TEST(FatalDeathTest, FailedAllocationReportsTheRequest) {
    EXPECT_EXIT(safe_malloc(SIZE_MAX), testing::ExitedWithCode(1),
                "(^|\n)Unable to allocate 18446744073709551615 bytes\n$");
    EXPECT_EXIT(int_alloc(-1), testing::ExitedWithCode(1),
                "(^|\n)Unable to allocate 18446744073709551612 bytes\n$");
    EXPECT_EXIT(int_alloc(INT32_MIN), testing::ExitedWithCode(1),
                "(^|\n)Unable to allocate 18446744065119617024 bytes\n$");
}

TEST(AllocatorTest, BlocksAreUsable) {
    void* empty_a = safe_malloc(0);
    void* empty_b = safe_malloc(0);
    ASSERT_NE(empty_a, nullptr);
    ASSERT_NE(empty_b, nullptr);
    EXPECT_NE(empty_a, empty_b);
    std::free(empty_a);
    std::free(empty_b);

    int32_t* numbers = int_alloc(1000);
    ASSERT_NE(numbers, nullptr);
    for (int32_t i = 0; i < 1000; ++i) {
        numbers[i] = i;
    }
    EXPECT_EQ(numbers[999], 999);
    std::free(numbers);
}

struct FatalReport {
    TarnwickFatal kind;
    std::string message;
};

[[noreturn]] void throw_report(TarnwickFatal kind, const char* message) {
    throw FatalReport{kind, message};
}

void return_quietly(TarnwickFatal, const char*) {}

// A host handler receives the kind and the whole line; installing one returns
// the previous handler, and NULL restores the default.
TEST(FatalHandlerTest, HostHandlerReceivesKindAndMessage) {
    EXPECT_EQ(tarnwick_set_fatal_handler(throw_report), nullptr);
    try {
        safe_malloc(SIZE_MAX);
        ADD_FAILURE() << "safe_malloc returned";
    } catch (const FatalReport& report) {
        EXPECT_EQ(report.kind, TARNWICK_FATAL_OUT_OF_MEMORY);
        EXPECT_EQ(report.message, "Unable to allocate 18446744073709551615 bytes\n");
    }
    try {
        tarnwick_fatal(TARNWICK_FATAL_NO_ERROR_GRADIENT, "line\n");
    } catch (const FatalReport& report) {
        EXPECT_EQ(report.kind, TARNWICK_FATAL_NO_ERROR_GRADIENT);
        EXPECT_EQ(report.message, "line\n");
    }
    EXPECT_EQ(tarnwick_set_fatal_handler(nullptr), throw_report);
    EXPECT_EXIT(tarnwick_fatal(TARNWICK_FATAL_OUT_OF_MEMORY, "restored\n"),
                testing::ExitedWithCode(1), "^restored\n$");
}

[[noreturn]] void throw_thread_report(TarnwickFatal kind, const char* message) {
    throw FatalReport{kind, std::string("thread: ") + message};
}

// A thread's own handler comes before the process-wide one, on that thread
// only; removing it brings the process-wide one back.
TEST(FatalHandlerTest, ThreadHandlerComesFirstOnItsThreadOnly) {
    const TarnwickFatalHandler before = tarnwick_set_fatal_handler(throw_report);
    EXPECT_EQ(tarnwick_set_thread_fatal_handler(throw_thread_report), nullptr);
    std::string here;
    std::string elsewhere;
    try {
        tarnwick_fatal(TARNWICK_FATAL_OUT_OF_MEMORY, "line\n");
    } catch (const FatalReport& report) {
        here = report.message;
    }
    std::thread other([&elsewhere] {
        try {
            tarnwick_fatal(TARNWICK_FATAL_OUT_OF_MEMORY, "line\n");
        } catch (const FatalReport& report) {
            elsewhere = report.message;
        }
    });
    other.join();
    EXPECT_EQ(here, "thread: line\n");
    EXPECT_EQ(elsewhere, "line\n");

    EXPECT_EQ(tarnwick_set_thread_fatal_handler(nullptr), throw_thread_report);
    try {
        tarnwick_fatal(TARNWICK_FATAL_NO_ERROR_GRADIENT, "line\n");
    } catch (const FatalReport& report) {
        EXPECT_EQ(report.message, "line\n");
    }
    EXPECT_EQ(tarnwick_set_fatal_handler(before), throw_report);
}

// A handler that returns does not return to the core: the default follows.
TEST(FatalDeathTest, ReturningHandlerFallsBackToTheDefault) {
    EXPECT_EXIT(
        {
            tarnwick_set_fatal_handler(return_quietly);
            tarnwick_fatal(TARNWICK_FATAL_NO_ERROR_GRADIENT, "still fatal\n");
        },
        testing::ExitedWithCode(1), "^still fatal\n$");
}

}  // namespace
