// distance_scan_to_map: the mean pixel under a scan's obstacle points, in
// 1024ths, or -1 when none lands on the map. Fixtures are built by hand.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/brennic.h"
#include "tests/support/records.h"

namespace {

using tarnwick_test::TestMap;
using tarnwick_test::TestScan;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Pixel {
    int32_t column;
    int32_t row;
};

// The pixel that one obstacle point landed on, decoded from the distance over
// a numbered map; {-1, -1} when it fell off the map.
Pixel landed_on(const TestMap& numbered, int32_t distance) {
    if (distance == -1) {
        return {-1, -1};
    }
    EXPECT_EQ(distance % 1024, 0) << "one point on a numbered pixel gives a whole value";
    const int32_t index = distance / 1024 - 1;
    return {index % numbered.map.size_pixels, index / numbered.map.size_pixels};
}

TEST(Distance, EmptyScanIsNoFitWithoutReadingTheMap) {
    // The map has no pixels at all: reading one would crash.
    Map map{};
    map.pixels = nullptr;
    map.size_pixels = 0;
    map.scale_pixels_per_mm = 1.0;
    for (const int32_t count : {0, -1, std::numeric_limits<int32_t>::min()}) {
        Scan scan{};
        scan.point_count = count;
        EXPECT_EQ(distance_scan_to_map(&map, &scan, Position{0.0, 0.0, 0.0}), -1)
            << "point_count " << count;
    }
}

TEST(Distance, NoObstaclePointOnTheMapIsNoFit) {
    struct Case {
        std::string name;
        std::vector<double> point;  // px, py (obstacle unless free)
        bool free;
        Position pose;
    };
    const std::vector<Case> cases = {
        {"free points only", {5.0, 5.0}, true, {0.0, 0.0, 0.0}},
        {"pose left of the map", {5.0, 5.0}, false, {-100.0, 0.0, 0.0}},
        {"pose below the map", {5.0, 5.0}, false, {0.0, 100.0, 0.0}},
        {"x NaN", {5.0, 5.0}, false, {kNaN, 0.0, 0.0}},
        {"y NaN", {5.0, 5.0}, false, {0.0, kNaN, 0.0}},
        {"heading NaN, point at the robot", {0.0, 0.0}, false, {5.0, 5.0, kNaN}},
        {"x +infinity", {5.0, 5.0}, false, {kInf, 0.0, 0.0}},
        {"y -infinity", {5.0, 5.0}, false, {0.0, -kInf, 0.0}},
        {"heading infinite", {5.0, 5.0}, false, {0.0, 0.0, kInf}},
        {"x 1e300", {5.0, 5.0}, false, {1e300, 0.0, 0.0}},
        {"y -1e300", {5.0, 5.0}, false, {0.0, -1e300, 0.0}},
        {"point at 1e300", {1e300, 5.0}, false, {0.0, 0.0, 0.0}},
        // 2^32 + 1: a conversion that wrapped modulo 2^32 would give column 1.
        {"column 2^32 + 1", {4294967297.0, 5.0}, false, {0.0, 0.0, 0.0}},
        {"row -2^32 + 2", {5.0, -4294967294.0}, false, {0.0, 0.0, 0.0}},
        {"column 2^31", {2147483648.0, 5.0}, false, {0.0, 0.0, 0.0}},
    };
    TestMap grid(16, 1.0, 0);  // every pixel a perfect obstacle
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestScan scan;
        scan.add(c.point[0], c.point[1], c.free ? FREE_VALUE : OBSTACLE_VALUE);
        EXPECT_EQ(distance_scan_to_map(&grid.map, scan.get(), c.pose), -1);
    }
}

TEST(Distance, MeanOfPixelsUnderObstaclePointsInFixedPoint) {
    struct Case {
        std::string name;
        std::vector<uint16_t> under;  // pixel value under each obstacle point
        int32_t expected;
    };
    const std::vector<Case> cases = {
        {"pixels 1 and 2", {1, 2}, 1536},
        {"pixels 1, 0, 0 truncate", {1, 0, 0}, 341},
        {"all on obstacle pixels", {0, 0, 0, 0}, 0},
        {"one unexplored pixel", {UNEXPLORED_VALUE}, 33536000},
        {"highest pixel value", {65535, 65535}, 65535 * 1024},
        {"free pixels", {FREE_VALUE, 0}, (FREE_VALUE * 1024) / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestMap grid(8, 1.0, 777);
        TestScan scan;
        for (size_t i = 0; i < c.under.size(); ++i) {
            const int32_t column = static_cast<int32_t>(i % 8);
            const int32_t row = static_cast<int32_t>(i / 8);
            grid.at(column, row) = c.under[i];
            scan.add(column, row);
        }
        // Neither a free point on the map nor an obstacle point off it counts.
        grid.at(7, 7) = 0;
        scan.add(7.0, 7.0, FREE_VALUE);
        scan.add(-3.0, 2.0);
        scan.add(2.0, 8.0);
        EXPECT_EQ(distance_scan_to_map(&grid.map, scan.get(), Position{0.0, 0.0, 0.0}),
                  c.expected);
    }
}

TEST(Distance, EachPointCountsItsPixelAgain) {
    TestMap grid(4, 1.0, 9);
    grid.at(1, 1) = 3;
    grid.at(2, 2) = 0;
    TestScan scan;
    scan.add(1.0, 1.0).add(1.2, 0.9).add(2.0, 2.0);
    EXPECT_EQ(distance_scan_to_map(&grid.map, scan.get(), Position{0.0, 0.0, 0.0}),
              ((3 + 3 + 0) * 1024) / 3);
}

TEST(Distance, FreshMapGivesTheUnexploredValueAtAnyPoseOnIt) {
    TestMap fresh(800, 0.025, UNEXPLORED_VALUE);  // 800 pixels over 32 m
    TestScan scan;
    scan.add(1000.0, 0.0).add(0.0, -2000.0).add(50000.0, 50000.0).add(300.0, 400.0, FREE_VALUE);
    for (const Position pose : {Position{0.0, 0.0, 0.0}, Position{16000.0, 16000.0, 37.5},
                                Position{31000.0, 500.0, -170.0}, Position{-900.0, 2500.0, 90.0}}) {
        EXPECT_EQ(distance_scan_to_map(&fresh.map, scan.get(), pose), 33536000)
            << "pose " << pose.x_mm << ", " << pose.y_mm << ", " << pose.theta_degrees;
    }
}

// Where a single point lands: rounding half up, the map's edges, the scale,
// the rotation's signs and the translation.
TEST(Distance, PointLandsOnThePixelOfItsRoundedCoordinates) {
    struct Case {
        std::string name;
        double scale;
        Position pose;
        double px;
        double py;
        Pixel expected;  // {-1, -1}: off the map
    };
    const Pixel off{-1, -1};
    const std::vector<Case> cases = {
        {"column -0.5 rounds up to 0", 1.0, {0, 0, 0}, -0.5, 0.0, {0, 0}},
        {"column -0.5000001 is -1", 1.0, {0, 0, 0}, -0.5000001, 0.0, off},
        {"column 0.5 rounds up to 1", 1.0, {0, 0, 0}, 0.5, 0.0, {1, 0}},
        {"column size - 0.5000001 is the last", 1.0, {0, 0, 0}, 63.4999999, 0.0, {63, 0}},
        {"column size - 0.5 is size", 1.0, {0, 0, 0}, 63.5, 0.0, off},
        {"row -0.5 rounds up to 0", 1.0, {0, 0, 0}, 0.0, -0.5, {0, 0}},
        {"row -0.5000001 is -1", 1.0, {0, 0, 0}, 0.0, -0.5000001, off},
        {"row size - 0.5 is size", 1.0, {0, 0, 0}, 0.0, 63.5, off},
        {"(105, 0) at scale 0.1", 0.1, {0, 0, 0}, 105.0, 0.0, {11, 0}},
        {"scale 0.025: 20 mm is column 1", 0.025, {0, 0, 0}, 20.0, 0.0, {1, 0}},
        {"scale 0.025: -20 mm is column 0", 0.025, {0, 0, 0}, -20.0, 0.0, {0, 0}},
        {"scale 0.025: -21 mm is off", 0.025, {0, 0, 0}, -21.0, 0.0, off},
        {"translation", 1.0, {20, 30, 0}, 4.0, -6.0, {24, 24}},
        {"scaled translation", 0.5, {20, 30, 0}, 4.0, -6.0, {12, 12}},
        {"x ahead at 90 degrees", 1.0, {20, 20, 90}, 10.0, 0.0, {20, 30}},
        {"y left at 90 degrees", 1.0, {20, 20, 90}, 0.0, 10.0, {10, 20}},
        {"x ahead at 180 degrees", 1.0, {20, 20, 180}, 10.0, 0.0, {10, 20}},
        {"x ahead at -90 degrees", 1.0, {20, 20, -90}, 10.0, 0.0, {20, 10}},
        {"y left at 270 degrees", 1.0, {20, 20, 270}, 0.0, 10.0, {30, 20}},
        {"30 degrees", 1.0, {10, 10, 30}, 20.0, 10.0, {22, 29}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestMap numbered(64, c.scale, 0);
        numbered.number_pixels();
        TestScan scan;
        scan.add(c.px, c.py);
        const Pixel got =
            landed_on(numbered, distance_scan_to_map(&numbered.map, scan.get(), c.pose));
        EXPECT_EQ(got.column, c.expected.column);
        EXPECT_EQ(got.row, c.expected.row);
    }
}

// The scale is applied to each product and to the translation separately,
// and the rounding of those products decides a point on a pixel boundary.
// At scale 0.1, pose 43 and point -28 lie exactly on column 1.5 in real
// numbers; 0.1 * -28 + 0.1 * 43 comes out just below it.
TEST(Distance, BoundaryPointFollowsTheDistributedScale) {
    const double k = 0.1;
    const double pose = 43.0;
    const double point = -28.0;
    // The case is a real boundary: scaling the sum instead gives another pixel.
    ASSERT_EQ(std::floor(k * (point + pose) + 0.5), 2.0);
    ASSERT_EQ(std::floor(((point * k) + (k * pose)) + 0.5), 1.0);

    TestMap numbered(64, k, 0);
    numbered.number_pixels();
    TestScan along_x;
    along_x.add(point, 0.0);
    const Pixel column_case = landed_on(
        numbered, distance_scan_to_map(&numbered.map, along_x.get(), Position{pose, 0.0, 0.0}));
    EXPECT_EQ(column_case.column, 1);
    EXPECT_EQ(column_case.row, 0);

    TestScan along_y;
    along_y.add(0.0, point);
    const Pixel row_case = landed_on(
        numbered, distance_scan_to_map(&numbered.map, along_y.get(), Position{0.0, pose, 0.0}));
    EXPECT_EQ(row_case.column, 0);
    EXPECT_EQ(row_case.row, 1);
}

// The same for the rotation: at 90 degrees, scale 0.1 and pose (167, 167),
// the point (-82, 162) sits on pixel boundaries that the written order of the
// sums decides; adding the translation last would move it to another pixel.
TEST(Distance, RotatedBoundaryPointFollowsTheOrderOfTheSums) {
    const double k = 0.1;
    const Position pose{167.0, 167.0, 90.0};
    const double px = -82.0;
    const double py = 162.0;
    const double theta = (3.141592653589793 * pose.theta_degrees) / 180;
    const double kc = k * std::cos(theta);
    const double ks = k * std::sin(theta);
    const double kx = k * pose.x_mm;
    const double ky = k * pose.y_mm;
    // The case is a real boundary for both coordinates.
    ASSERT_EQ(std::floor((px * kc) + (kx - (py * ks)) + 0.5), 0.0);
    ASSERT_EQ(std::floor((px * ks) + (ky + (py * kc)) + 0.5), 8.0);

    TestMap numbered(64, k, 0);
    numbered.number_pixels();
    TestScan scan;
    scan.add(px, py);
    const Pixel got =
        landed_on(numbered, distance_scan_to_map(&numbered.map, scan.get(), pose));
    EXPECT_EQ(got.column, 1);
    EXPECT_EQ(got.row, 9);
}

TEST(Distance, ReadsButNeverChangesMapOrScan) {
    TestMap grid(8, 1.0, 1234);
    grid.at(3, 4) = 0;
    TestScan scan;
    scan.add(3.0, 4.0).add(1.0, 1.0, FREE_VALUE).add(-5.0, 0.0);
    const std::vector<uint16_t> pixels_before = grid.pixels;
    const Scan* s = scan.get();
    const Scan record_before = *s;
    const std::vector<double> x_before = scan.x;
    const std::vector<double> y_before = scan.y;
    const std::vector<int32_t> value_before = scan.value;

    EXPECT_EQ(distance_scan_to_map(&grid.map, s, Position{0.0, 0.0, 0.0}), 0);

    EXPECT_EQ(grid.pixels, pixels_before);
    EXPECT_EQ(scan.x, x_before);
    EXPECT_EQ(scan.y, y_before);
    EXPECT_EQ(scan.value, value_before);
    EXPECT_EQ(s->point_count, record_before.point_count);
}

}  // namespace
