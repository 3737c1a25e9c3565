// The map record: creation, the 8-bit image in both directions, the pixel
// layout and the description line.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/brennic.h"
#include "tests/support/records.h"

namespace {

using tarnwick_test::MapRecord;

// The largest map side is the largest whose pixel indices fit 31 bits.
static_assert(int64_t{TARNWICK_MAX_MAP_PIXELS} * TARNWICK_MAX_MAP_PIXELS <= INT32_MAX &&
              int64_t{TARNWICK_MAX_MAP_PIXELS + 1} * (TARNWICK_MAX_MAP_PIXELS + 1) > INT32_MAX);

// The scale divides the side by the product size_meters * 1000, formed first:
// for 3 pixels over 1.1 metres the other groupings give 0.002727272727272727.
TEST(MapInitTest, FillsUnexploredPixelsAndTheScale) {
    struct Case {
        int32_t size_pixels;
        double size_meters;
        double scale_pixels_per_mm;
    };
    const Case cases[] = {
        {4, 0.1, 0.04}, {800, 32, 0.025}, {1, 2.5, 0.0004}, {3, 1.1, 0.0027272727272727275}};
    for (const Case& c : cases) {
        MapRecord test_map(c.size_pixels, c.size_meters);
        EXPECT_EQ(test_map.map.size_pixels, c.size_pixels);
        EXPECT_EQ(test_map.map.size_meters, c.size_meters);
        EXPECT_EQ(test_map.map.scale_pixels_per_mm, c.scale_pixels_per_mm) << c.size_pixels;
        for (int32_t i = 0; i < test_map.pixel_count(); ++i) {
            ASSERT_EQ(test_map.map.pixels[i], UNEXPLORED_VALUE) << "element " << i;
        }
        EXPECT_EQ(test_map.image(), std::vector<uint8_t>(test_map.pixel_count(), 127));
    }
}

// The image byte is the high byte of the pixel, never rounded.
TEST(MapGetTest, ImageIsTheHighByte) {
    struct Case {
        uint16_t pixel;
        uint8_t byte;
    };
    const Case cases[] = {{0, 0},       {255, 0},      {256, 1},      {32750, 127},
                          {65280, 255}, {65500, 255}, {65535, 255}, {65279, 254}};
    MapRecord test_map(3, 0.3);  // one pixel per case, the ninth left unexplored
    for (size_t i = 0; i < std::size(cases); ++i) {
        test_map.map.pixels[i] = cases[i].pixel;
    }
    const std::vector<uint8_t> image = test_map.image();
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(image[i], cases[i].byte) << "pixel " << cases[i].pixel;
    }
    EXPECT_EQ(image[8], 127);
}

// Column x, row y is element y * size_pixels + x, in the image as in the map.
TEST(MapGetTest, ColumnThreeRowTwoIsElement23) {
    MapRecord test_map(10, 1);
    test_map.map.pixels[2 * 10 + 3] = FREE_VALUE;
    const std::vector<uint8_t> image = test_map.image();
    for (int32_t i = 0; i < test_map.pixel_count(); ++i) {
        EXPECT_EQ(image[i], i == 23 ? 255 : 127) << "element " << i;
    }

    std::vector<uint8_t> data(100, 127);
    data[23] = 0;
    map_set(&test_map.map, data.data());
    EXPECT_EQ(test_map.map.pixels[23], 0);
    EXPECT_EQ(test_map.map.pixels[22], 32512);
}

// The byte becomes the high byte and the low byte 0: 255 is 65280, not
// FREE_VALUE, and a round trip clears the low byte (32750 becomes 32512).
TEST(MapSetTest, ByteBecomesTheHighByte) {
    MapRecord test_map(4, 0.1);
    std::vector<uint8_t> data(16);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 17);  // 0, 17, ..., 255
    }
    map_set(&test_map.map, data.data());
    for (size_t i = 0; i < data.size(); ++i) {
        EXPECT_EQ(test_map.map.pixels[i], data[i] * 256) << "element " << i;
    }
    EXPECT_EQ(test_map.image(), data);

    MapRecord round_trip(4, 0.1);
    map_set(&round_trip.map, round_trip.image().data());
    for (int32_t i = 0; i < round_trip.pixel_count(); ++i) {
        EXPECT_EQ(round_trip.map.pixels[i], 32512) << "element " << i;
    }
}

// The line is bounded by TARNWICK_LINE_CAPACITY: a longer one is cut and
// nothing beyond the capacity is written.
TEST(MapStringTest, DescribesTheMap) {
    struct Case {
        int32_t size_pixels;
        double size_meters;
        std::string line;
    };
    const Case cases[] = {
        {800, 32, "size = 800 x 800 pixels | = 32.000000 meters"},
        {1000, 25.5, "size = 1000 x 1000 pixels | = 25.500000 meters"},
        {TARNWICK_MAX_MAP_PIXELS, 0.001, "size = 46340 x 46340 pixels | = 0.001000 meters"},
        // 1e100 prints as a 101-digit integer part: the line is cut after
        // TARNWICK_LINE_CAPACITY - 1 characters.
        {1, 1e100,
         "size = 1 x 1 pixels | = "
         "100000000000000001590289110975991804683608085639452813897813275577478387721"},
    };
    for (const Case& c : cases) {
        Map map{};
        map.size_pixels = c.size_pixels;
        map.size_meters = c.size_meters;
        char buffer[TARNWICK_LINE_CAPACITY + 16];
        std::memset(buffer, '#', sizeof buffer);
        map_string(buffer, map);
        EXPECT_EQ(std::string(buffer), c.line);
        for (size_t i = TARNWICK_LINE_CAPACITY; i < sizeof buffer; ++i) {
            EXPECT_EQ(buffer[i], '#') << "byte " << i << " written";
        }
    }
}

// Runs in a death test's child: leaves 1 GiB of address space, so that any
// request above it fails.
void limit_address_space() {
    rlimit limit{};
    limit.rlim_cur = rlim_t{1} << 30;
    limit.rlim_max = rlim_t{1} << 30;
    setrlimit(RLIMIT_AS, &limit);
}

void init_map_under_limit(int32_t size_pixels) {
    limit_address_space();
    Map map;
    map_init(&map, size_pixels, 10);
}

// The byte count 2 * n^2 is formed in 64 bits: from 32768 pixels on the
// 32-bit product overflows. A low address-space limit in the child makes the
// request fail, so the report shows the count that was asked for.
TEST(MapInitDeathTest, FailedAllocationReportsTheTrueByteCount) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's address space does not fit under a low limit";
#endif
    struct Case {
        int32_t size_pixels;
        const char* message;
    };
    const Case cases[] = {{32768, "^Unable to allocate 2147483648 bytes\n$"},
                          {TARNWICK_MAX_MAP_PIXELS, "^Unable to allocate 4294791200 bytes\n$"}};
    for (const Case& c : cases) {
        EXPECT_EXIT(init_map_under_limit(c.size_pixels), testing::ExitedWithCode(1), c.message)
            << c.size_pixels;
    }
}

struct FatalReport {
    TarnwickFatal kind;
};

[[noreturn]] void throw_report(TarnwickFatal kind, const char*) {
    throw FatalReport{kind};
}

// A host handler that throws out of the failed allocation leaves the record
// as it was. The child ends with 3 when it saw exactly that.
void init_map_with_throwing_handler() {
    limit_address_space();
    tarnwick_set_fatal_handler(throw_report);
    Map map{nullptr, 7, 1.5, 2.5};
    try {
        map_init(&map, TARNWICK_MAX_MAP_PIXELS, 10);
    } catch (const FatalReport& report) {
        const bool untouched = map.pixels == nullptr && map.size_pixels == 7 &&
                               map.size_meters == 1.5 && map.scale_pixels_per_mm == 2.5;
        _exit(report.kind == TARNWICK_FATAL_OUT_OF_MEMORY && untouched ? 3 : 4);
    }
    _exit(5);
}

TEST(MapInitDeathTest, ThrowingHandlerLeavesTheRecordUntouched) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's address space does not fit under a low limit";
#endif
    EXPECT_EXIT(init_map_with_throwing_handler(), testing::ExitedWithCode(3), "");
}

}  // namespace
