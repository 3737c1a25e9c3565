// The scan record and the scan update: creation, the description lines, and
// the conversion of one sweep into motion-corrected points.
#include <malloc.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/brennic.h"
#include "tests/support/records.h"

#if defined(__SANITIZE_ADDRESS__)
// Impossible requests must fail as on a plain heap, not abort the sanitizer.
// The sanitizer still warns first, so the messages below are matched as the
// last whole line rather than the whole output.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
#endif

namespace {

using tarnwick_test::ScanRecord;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The worked-example laser: five beams over 180 degrees at one sweep per
// second, so that beam i lies at 45 * i degrees of sweep.
constexpr Laser kFiveBeams{5, 1, 180, 4000.7, 0, 0};

struct ExpectedPoint {
    int32_t value;
    double x_mm;
    double y_mm;
};

// The points, and the obstacle arrays as the obstacle points in the same
// order, each coordinate rounded to single precision.
void expect_points(const Scan& scan, const std::vector<ExpectedPoint>& expected, double tolerance) {
    ASSERT_EQ(scan.point_count, static_cast<int32_t>(expected.size()));
    int32_t obstacles = 0;
    for (int32_t i = 0; i < scan.point_count; ++i) {
        EXPECT_EQ(scan.point_value[i], expected[i].value) << "point " << i;
        EXPECT_NEAR(scan.point_x_mm[i], expected[i].x_mm, tolerance) << "point " << i;
        EXPECT_NEAR(scan.point_y_mm[i], expected[i].y_mm, tolerance) << "point " << i;
        if (scan.point_value[i] == OBSTACLE_VALUE) {
            ASSERT_LT(obstacles, scan.obstacle_count);
            EXPECT_EQ(scan.obstacle_x_mm[obstacles], static_cast<float>(scan.point_x_mm[i]));
            EXPECT_EQ(scan.obstacle_y_mm[obstacles], static_cast<float>(scan.point_y_mm[i]));
            ++obstacles;
        }
    }
    EXPECT_EQ(scan.obstacle_count, obstacles);
}

TEST(ScanInitTest, NewScanIsEmptyAndKeepsItsParameters) {
    const Laser laser{360, 5.5, 240, 4000, 2, 150};
    ScanRecord test_scan(laser, 3);
    EXPECT_EQ(test_scan.scan.point_count, 0);
    EXPECT_EQ(test_scan.scan.obstacle_count, 0);
    EXPECT_EQ(test_scan.scan.span, 3);
    EXPECT_EQ(test_scan.line(), "0 obstacle points | 0 free points");
#if !TARNWICK_MACOS_VARIANT
    EXPECT_EQ(test_scan.scan.laser.scan_size, 360);
    EXPECT_EQ(test_scan.scan.laser.scan_rate_hz, 5.5);
    EXPECT_EQ(test_scan.scan.laser.detection_angle_degrees, 240);
    EXPECT_EQ(test_scan.scan.laser.distance_no_detection_mm, 4000);
    EXPECT_EQ(test_scan.scan.laser.detection_margin, 2);
    EXPECT_EQ(test_scan.scan.laser.offset_mm, 150);
#endif
}

// The point arrays hold scan_size * span elements, the obstacle arrays four
// more. The heap may round a block up, so its usable size is a lower bound.
TEST(ScanInitTest, ArraysHoldTheirCapacity) {
    struct Case {
        int32_t scan_size;
        int32_t span;
    };
    for (const Case c : {Case{360, 1}, Case{100, 3}, Case{0, 1}, Case{5, 0}}) {
        ScanRecord test_scan(Laser{c.scan_size, 1, 180, 4000, 0, 0}, c.span);
        const size_t points = static_cast<size_t>(c.scan_size) * static_cast<size_t>(c.span);
        const Scan& scan = test_scan.scan;
        EXPECT_GE(malloc_usable_size(scan.point_x_mm), points * sizeof(double));
        EXPECT_GE(malloc_usable_size(scan.point_y_mm), points * sizeof(double));
        EXPECT_GE(malloc_usable_size(scan.point_value), points * sizeof(int32_t));
        EXPECT_GE(malloc_usable_size(scan.obstacle_x_mm), (points + 4) * sizeof(float));
        EXPECT_GE(malloc_usable_size(scan.obstacle_y_mm), (points + 4) * sizeof(float));
    }
}

// A negative capacity is an impossible request, and so is one beyond 32 bits;
// the first request (scan_size * span * 8 bytes) reports it.
TEST(ScanInitDeathTest, ImpossibleCapacityIsFatal) {
    struct Case {
        int32_t scan_size;
        int32_t span;
        const char* message;
    };
    const Case cases[] = {
        {-1, 1, "(^|\n)Unable to allocate 18446744073709551608 bytes\n$"},
        {360, -2, "(^|\n)Unable to allocate 18446744073709545856 bytes\n$"},
        {65536, 65536, "(^|\n)Unable to allocate 18446744073709551615 bytes\n$"},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(ScanRecord(Laser{c.scan_size, 1, 180, 4000, 0, 0}, c.span),
                    testing::ExitedWithCode(1), c.message)
            << c.scan_size << " x " << c.span;
    }
}

struct FatalReport {
    TarnwickFatal kind;
};

[[noreturn]] void throw_report(TarnwickFatal kind, const char*) {
    throw FatalReport{kind};
}

// A host handler that throws leaves the record as it was.
TEST(ScanInitTest, ThrowingHandlerLeavesTheRecordUntouched) {
    Scan scan;
    std::memset(&scan, 0x5a, sizeof scan);
    Scan before;
    std::memcpy(&before, &scan, sizeof scan);

    const TarnwickFatalHandler previous = tarnwick_set_fatal_handler(throw_report);
    bool thrown = false;
    try {
        tarnwick::init_scan(&scan, Laser{-1, 1, 180, 4000, 0, 0}, 1);
    } catch (const FatalReport& report) {
        thrown = true;
        EXPECT_EQ(report.kind, TARNWICK_FATAL_OUT_OF_MEMORY);
    }
    tarnwick_set_fatal_handler(previous);

    EXPECT_TRUE(thrown);
    EXPECT_EQ(std::memcmp(&scan, &before, sizeof scan), 0);
}

TEST(ScanStringTest, CountsObstacleAndFreePoints) {
    struct Case {
        int32_t point_count;
        int32_t obstacle_count;
        const char* line;
    };
    const Case cases[] = {
        {3, 2, "2 obstacle points | 1 free points"},
        {5, 3, "3 obstacle points | 2 free points"},
        {4, 0, "0 obstacle points | 4 free points"},
        {INT32_MAX, INT32_MAX, "2147483647 obstacle points | 0 free points"},
        // Counts no update leaves behind still fit the capacity, unwrapped.
        {INT32_MIN, -1000000000, "-1000000000 obstacle points | -1147483648 free points"},
    };
    for (const Case& c : cases) {
        Scan scan{};
        scan.point_count = c.point_count;
        scan.obstacle_count = c.obstacle_count;
        char buffer[64];
        std::memset(buffer, '#', sizeof buffer);
        scan_string(buffer, scan);
        EXPECT_STREQ(buffer, c.line);
        for (size_t i = TARNWICK_SCAN_LINE_CAPACITY; i < sizeof buffer; ++i) {
            EXPECT_EQ(buffer[i], '#') << "byte " << i << " written";
        }
    }
}

#if TARNWICK_MACOS_VARIANT
// The laser line comes out whole, even with the widest fixed-point numbers,
// and nothing beyond its terminator is written.
TEST(LaserStringTest, WritesTheWholeLine) {
    struct Case {
        Laser laser;
        std::string line;
    };
    const std::string widest = [] {  // -DBL_MAX with three decimals
        char text[400];
        std::snprintf(text, sizeof text, "%3.3f", -DBL_MAX);
        return std::string(text);
    }();
    char widest_line[TARNWICK_LASER_LINE_CAPACITY];
    std::snprintf(widest_line, sizeof widest_line,
                  "scan_size=%d | scan_rate=%3.3f hz | detection_angle=%3.3f deg | "
                  "distance_no_detection=%7.4f mm | detection_margin=%d | offset=%4.4f m",
                  INT32_MIN, -DBL_MAX, -DBL_MAX, -DBL_MAX, INT32_MIN, -DBL_MAX);
    const Case cases[] = {
        {{360, 5.5, 240, 4000, 0, 0},
         "scan_size=360 | scan_rate=5.500 hz | detection_angle=240.000 deg | "
         "distance_no_detection=4000.0000 mm | detection_margin=0 | offset=0.0000 m"},
        {{682, 10, 240.5, 4000.25, 3, 150},
         "scan_size=682 | scan_rate=10.000 hz | detection_angle=240.500 deg | "
         "distance_no_detection=4000.2500 mm | detection_margin=3 | offset=150.0000 m"},
        {{INT32_MIN, -DBL_MAX, -DBL_MAX, -DBL_MAX, INT32_MIN, -DBL_MAX}, widest_line},
    };
    ASSERT_GT(std::string(widest_line).size(), 4 * widest.size());
    for (const Case& c : cases) {
        std::vector<char> buffer(TARNWICK_LASER_LINE_CAPACITY + 16, '#');
        laser_string(buffer.data(), c.laser);
        EXPECT_EQ(std::string(buffer.data()), c.line);
        for (size_t i = c.line.size() + 1; i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], '#') << "byte " << i << " written";
        }
    }
}
#endif

// The worked example: beam 0 is not read, beam 1 (1000 mm) and beam 4
// (500 mm) are obstacles, beam 2 (no echo) is free space at 4000 mm, and
// beam 3 (20 mm, within half the 100 mm hole) adds nothing.
TEST(ScanUpdateTest, WorkedExample) {
    struct Case {
        const char* name;
        double speed_mm_per_s;
        double turn_rate_degrees_per_s;
        std::vector<ExpectedPoint> points;
    };
    const Case cases[] = {
        {"at rest",
         0,
         0,
         {{OBSTACLE_VALUE, 707.1068, -707.1068}, {FREE_VALUE, 4000, 0}, {OBSTACLE_VALUE, 0, 500}}},
        // 1 mm per degree of sweep and a rotation factor of 1.1.
        {"moving and turning",
         360,
         36,
         {{OBSTACLE_VALUE, 715.4060, -649.4480},
          {FREE_VALUE, 3860.7534, 625.7379},
          {OBSTACLE_VALUE, -334.5085, 475.5283}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanRecord test_scan(kFiveBeams, 1);
        test_scan.update({7, 1000, 0, 20, 500}, 100, c.speed_mm_per_s, c.turn_rate_degrees_per_s);
        expect_points(test_scan.scan, c.points, 5e-5);
        EXPECT_EQ(test_scan.line(), "2 obstacle points | 1 free points");
    }
}

// At rest the first point is the plain polar position, to the last bit, and
// its single-precision copy is that value rounded to the nearest float.
TEST(ScanUpdateTest, ObstacleCopiesAreRoundedToSinglePrecision) {
    ScanRecord test_scan(kFiveBeams, 1);
    test_scan.update({7, 1000, 0, 20, 500}, 100);
    EXPECT_EQ(test_scan.scan.point_x_mm[0], 707.1067811865476);
    EXPECT_EQ(test_scan.scan.obstacle_x_mm[0], 707.1068115234375f);
    EXPECT_EQ(test_scan.scan.obstacle_y_mm[1], 500.0f);
}

// With span 2 there are nine gaps between ten sample directions: beam 1 lies
// at 40 and 60 degrees of sweep, beam 2 at 80 and 100, beam 4 at 160 and 180.
TEST(ScanUpdateTest, SpanTwoSpreadsEachBeam) {
    ScanRecord test_scan(kFiveBeams, 2);
    test_scan.update({7, 1000, 0, 20, 500}, 100);
    expect_points(test_scan.scan,
                  {{OBSTACLE_VALUE, 642.7876, -766.0444},
                   {OBSTACLE_VALUE, 866.0254, -500},
                   {FREE_VALUE, 3939.2310, -694.5927},
                   {FREE_VALUE, 3939.2310, 694.5927},
                   {OBSTACLE_VALUE, 171.0101, 469.8463},
                   {OBSTACLE_VALUE, 0, 500}},
                  5e-5);
}

// Beam 1 of a three-beam sweep over 180 degrees lies straight ahead (bearing
// 0), so its x is the distance less the translation at 90 degrees of sweep.
constexpr Laser kThreeBeams{3, 1, 180, 4000, 0, 0};

// The degrees per second are truncated first: 360 * 5.5005 Hz sweeps 1980
// degrees per second, so 1980 mm/s is exactly 1 mm per degree; 1980.18 would
// leave the point 0.008 mm further out.
TEST(ScanUpdateTest, DegreesPerSecondAreTruncated) {
    Laser laser = kThreeBeams;
    laser.scan_rate_hz = 5.5005;
    ScanRecord test_scan(laser, 1);
    test_scan.update({0, 1000, 0}, 0, 1980, 0);
    ASSERT_EQ(test_scan.scan.point_count, 2);
    EXPECT_EQ(test_scan.scan.point_x_mm[0], 1000.0 - 90.0);
    EXPECT_EQ(test_scan.scan.point_y_mm[0], 0.0);
}

// A beam without echo is free space at the no-detection distance truncated
// toward zero; a distance that has no 32-bit form saturates, and NaN places
// the points at the robot, where the map integration skips them.
TEST(ScanUpdateTest, NoDetectionDistanceIsTruncated) {
    struct Case {
        double distance_no_detection_mm;
        double x_mm;
    };
    const Case cases[] = {{4000.7, 4000}, {-3.9, -3},          {1e12, 2147483647.0},
                          {-1e12, -2147483648.0}, {kNaN, 0}};
    for (const Case& c : cases) {
        Laser laser = kThreeBeams;
        laser.distance_no_detection_mm = c.distance_no_detection_mm;
        ScanRecord test_scan(laser, 1);
        test_scan.update({0, 0, 1}, 1e9);  // any hole width
        ASSERT_EQ(test_scan.scan.point_count, 1);
        EXPECT_EQ(test_scan.scan.point_value[0], FREE_VALUE);
        EXPECT_EQ(test_scan.scan.point_x_mm[0], c.x_mm) << c.distance_no_detection_mm;
        EXPECT_EQ(test_scan.scan.obstacle_count, 0);
    }
}

// Which distances make points: 0 always (free), a distance strictly above
// half the hole width (obstacle), nothing else.
TEST(ScanUpdateTest, DistanceDecidesThePoints) {
    struct Case {
        int32_t distance_mm;
        double hole_width_mm;
        int32_t points;  // span 2: two per point-making beam
        int32_t value;
    };
    const Case cases[] = {
        {0, 1e9, 2, FREE_VALUE},      {50, 100, 0, 0},   {51, 100, 2, OBSTACLE_VALUE},
        {-5, 0, 0, 0},                {1, 0, 2, OBSTACLE_VALUE},
        {-5, -20, 2, OBSTACLE_VALUE},  // -5 is above half of -20
        {1000, kNaN, 0, 0},
    };
    for (const Case& c : cases) {
        ScanRecord test_scan(Laser{2, 1, 180, 4000, 0, 0}, 2);
        test_scan.update({0, c.distance_mm}, c.hole_width_mm);
        ASSERT_EQ(test_scan.scan.point_count, c.points)
            << c.distance_mm << " mm, hole " << c.hole_width_mm;
        for (int32_t i = 0; i < c.points; ++i) {
            EXPECT_EQ(test_scan.scan.point_value[i], c.value);
        }
        EXPECT_EQ(test_scan.scan.obstacle_count, c.value == OBSTACLE_VALUE ? c.points : 0);
    }
}

// Beams detection_margin + 1 to scan_size - detection_margin - 1 are read.
// Each beam's distance names it (100 mm per beam number, plus 100), so the
// points show which beams were read.
TEST(ScanUpdateTest, MarginsLeaveOutTheEnds) {
    struct Case {
        int32_t scan_size;
        int32_t detection_margin;
        std::vector<int32_t> beams_read;
    };
    const Case cases[] = {
        {5, 0, {1, 2, 3, 4}}, {5, 1, {2, 3}}, {6, 2, {3}}, {5, 2, {}}, {1, 0, {}}, {2, 0, {1}},
    };
    for (const Case& c : cases) {
        std::vector<int32_t> distances;
        for (int32_t i = 0; i < c.scan_size; ++i) {
            distances.push_back(100 * i + 100);
        }
        ScanRecord test_scan(Laser{c.scan_size, 1, 180, 4000, c.detection_margin, 0}, 1);
        test_scan.update(distances, 0);
        std::vector<int32_t> beams_read;
        for (int32_t i = 0; i < test_scan.scan.point_count; ++i) {
            const double d = std::hypot(test_scan.scan.point_x_mm[i], test_scan.scan.point_y_mm[i]);
            beams_read.push_back(static_cast<int32_t>(std::lround(d / 100)) - 1);
        }
        EXPECT_EQ(beams_read, c.beams_read)
            << c.scan_size << " beams, margin " << c.detection_margin;
    }
}

// Every update starts from empty: the counts show only the last sweep.
TEST(ScanUpdateTest, UpdateReplacesTheLastSweep) {
    ScanRecord test_scan(kFiveBeams, 1);
    test_scan.update({7, 1000, 0, 20, 500}, 100);
    ASSERT_EQ(test_scan.scan.point_count, 3);
    test_scan.update({0, 20, 30, 40, 600}, 100);
    expect_points(test_scan.scan, {{OBSTACLE_VALUE, 0, 600}}, 1e-9);  // beam 4, straight left
    test_scan.update({0, 20, 30, 40, 50}, 100);
    EXPECT_EQ(test_scan.line(), "0 obstacle points | 0 free points");
}

TEST(ScanUpdateTest, SpanZeroMakesNoPoints) {
    ScanRecord test_scan(kFiveBeams, 0);
    test_scan.update({7, 1000, 0, 20, 500}, 100);
    EXPECT_EQ(test_scan.scan.point_count, 0);
    EXPECT_EQ(test_scan.scan.obstacle_count, 0);
}

}  // namespace
