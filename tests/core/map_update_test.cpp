// map_update: the walk of every laser ray from the robot's pixel to a far end
// half the hole width beyond the point, blending each pixel toward free space
// and, over the error gradient, toward the obstacle value.
//
// The rays below are checked pixel by pixel over the whole map: every pixel a
// case lists holds its value, and every other pixel is still unexplored.
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/brennic.h"
#include "tests/support/records.h"

namespace {

using tarnwick_test::MapRecord;
using tarnwick_test::Point;
using tarnwick_test::TestScan;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr char kNoGradientMessage[] =
    "^map_update: No error gradient: try increasing hole width\n$";

struct PixelValue {
    int32_t column;
    int32_t row;
    uint16_t value;
};

struct RayCase {
    std::string name;
    int32_t size_pixels;
    double size_meters;
    Position robot;
    int32_t quality;
    double hole_width_mm;
    std::vector<Point> points;
    std::vector<PixelValue> expected;  // every other pixel stays unexplored
};

void PrintTo(const RayCase& ray, std::ostream* out) {
    *out << ray.name;
}

// The common setting: 32 pixels over 3.2 metres (100 mm to a pixel), the robot
// in pixel (10, 10) facing along x, quality 50, hole width 600 mm.
constexpr Position kRobot{1000, 1000, 0};

// The first obstacle point, (1000, 300): its pixel is (20, 13), the far end
// (23, 14), G = 3. With quality 50 the unexplored pixels become these.
const std::vector<PixelValue> kFirstObstacleRay = {
    {10, 10, 39146}, {11, 10, 39146}, {12, 11, 39146}, {13, 11, 39146}, {14, 11, 39146},
    {15, 12, 39146}, {16, 12, 39146}, {17, 12, 39146}, {18, 12, 34882}, {19, 13, 30617},
    {20, 13, 26353}, {21, 13, 30618}, {22, 14, 34882}, {23, 14, 39146}};

// The same ray after a point that the walk is given far beyond the map: its
// far end is clipped (in 64-bit products) onto the last column at (31, 17).
const std::vector<PixelValue> kRayToColumn31 = {
    {10, 10, 39146}, {11, 10, 39146}, {12, 11, 39146}, {13, 11, 39146}, {14, 11, 39146},
    {15, 12, 39146}, {16, 12, 39146}, {17, 12, 39146}, {18, 13, 39146}, {19, 13, 39146},
    {20, 13, 39146}, {21, 14, 39146}, {22, 14, 39146}, {23, 14, 39146}, {24, 15, 39146},
    {25, 15, 39146}, {26, 15, 39146}, {27, 16, 39146}, {28, 16, 39146}, {29, 16, 39146},
    {30, 17, 39146}, {31, 17, 39146}};

std::vector<PixelValue> all_at(const std::vector<PixelValue>& ray, uint16_t value) {
    std::vector<PixelValue> result = ray;
    for (PixelValue& pixel : result) {
        pixel.value = value;
    }
    return result;
}

std::vector<RayCase> ray_cases() {
    return {
        {"first_obstacle_point", 32, 3.2, kRobot, 50, 600, {{1000, 300, OBSTACLE_VALUE}},
         kFirstObstacleRay},
        // Weight 256 replaces each pixel by the profile value itself; the far
        // end's 65501 lies above FREE_VALUE.
        {"quality_256_leaves_the_profile", 32, 3.2, kRobot, 256, 600, {{1000, 300, OBSTACLE_VALUE}},
         {{10, 10, 65500}, {11, 10, 65500}, {12, 11, 65500}, {13, 11, 65500}, {14, 11, 65500},
          {15, 12, 65500}, {16, 12, 65500}, {17, 12, 65500}, {18, 12, 43667}, {19, 13, 21834},
          {20, 13, 1}, {21, 13, 21835}, {22, 14, 43668}, {23, 14, 65501}}},
        // A free point blends the whole ray toward free space at weight 50 / 4 = 12.
        {"free_point", 32, 3.2, kRobot, 50, 600, {{1000, 300, FREE_VALUE}},
         all_at(kFirstObstacleRay, 34285)},
        {"any_other_value_is_an_obstacle", 32, 3.2, kRobot, 50, 600, {{1000, 300, 7}},
         kFirstObstacleRay},
        // The far end (23, 14) is clipped to (15, 12): the walk ends before
        // the error gradient begins.
        {"clipped_on_16_pixel_map", 16, 1.6, kRobot, 50, 600, {{1000, 300, OBSTACLE_VALUE}},
         {{10, 10, 39146}, {11, 10, 39146}, {12, 11, 39146}, {13, 11, 39146}, {14, 12, 39146},
          {15, 12, 39146}}},
        // Heading 90: the point lies at (12, 20), the far end at (11, 23); y is
        // the major axis and x steps down.
        {"heading_90_y_major", 32, 3.2, {1500, 1000, 90}, 50, 600, {{1000, 300, OBSTACLE_VALUE}},
         {{15, 10, 39146}, {15, 11, 39146}, {14, 12, 39146}, {14, 13, 39146}, {14, 14, 39146},
          {13, 15, 39146}, {13, 16, 39146}, {13, 17, 39146}, {13, 18, 34882}, {12, 19, 30617},
          {12, 20, 26353}, {12, 21, 30618}, {11, 22, 34882}, {11, 23, 39146}}},
        // Heading 180: both steps negative; the far end (-3, 6) is clipped at
        // column 0 to (0, 6), which the walk reaches with the point's own value.
        {"heading_180_clipped_at_column_0", 32, 3.2, {1000, 1000, 180}, 50, 600,
         {{1000, 300, OBSTACLE_VALUE}},
         {{10, 10, 39146}, {9, 10, 39146}, {8, 9, 39146}, {7, 9, 39146}, {6, 8, 39146},
          {5, 8, 39146}, {4, 8, 39146}, {3, 7, 39146}, {2, 7, 34882}, {1, 6, 30617},
          {0, 6, 26353}}},
        // dx_full equals dy_full: the tie goes to y, G = 2.
        {"diagonal_tie_is_y_major", 32, 3.2, kRobot, 256, 600, {{500, 500, OBSTACLE_VALUE}},
         {{10, 10, 65500}, {11, 11, 65500}, {12, 12, 65500}, {13, 13, 65500}, {14, 14, 32750},
          {15, 15, 0}, {16, 16, 32750}, {17, 17, 65500}}},
        // Another tie, far end (18, 18), where the axes disagree on G: the
        // point's pixel (15, 16) is 2 rows but 3 columns from it. G = 2.
        {"tie_takes_g_from_the_rows", 32, 3.2, kRobot, 256, 600, {{540, 550, OBSTACLE_VALUE}},
         {{10, 10, 65500}, {11, 11, 65500}, {12, 12, 65500}, {13, 13, 65500}, {14, 14, 65500},
          {15, 15, 32750}, {16, 16, 0}, {17, 17, 32750}, {18, 18, 65500}}},
        // Hole width 140: the far end (21, 13), G = 1.
        {"hole_width_140", 32, 3.2, kRobot, 50, 140, {{1000, 300, OBSTACLE_VALUE}},
         {{10, 10, 39146}, {11, 10, 39146}, {12, 11, 39146}, {13, 11, 39146}, {14, 11, 39146},
          {15, 11, 39146}, {16, 12, 39146}, {17, 12, 39146}, {18, 12, 39146}, {19, 12, 39146},
          {20, 13, 26353}, {21, 13, 39146}}},
        // The robot in the last column: the far end (28, 10) is clipped onto
        // the robot's own pixel, n = 0, and fall_start is 7.
        {"clipped_onto_the_robot_pixel", 16, 1.6, {1500, 1000, 0}, 50, 600,
         {{1000, 0, OBSTACLE_VALUE}}, {{15, 10, 39146}}},
        // G = 7 with the whole ray on the map: fall by 9357 to 1 at the point,
        // climb with one extra step per negative accumulator to 65501.
        {"g7_profile", 32, 3.2, {500, 1000, 0}, 256, 1400, {{1000, 0, OBSTACLE_VALUE}},
         {{5, 10, 65500}, {6, 10, 65500}, {7, 10, 65500}, {8, 10, 65500}, {9, 10, 56143},
          {10, 10, 46786}, {11, 10, 37429}, {12, 10, 28072}, {13, 10, 18715}, {14, 10, 9358},
          {15, 10, 1}, {16, 10, 9359}, {17, 10, 18716}, {18, 10, 28073}, {19, 10, 37430},
          {20, 10, 46787}, {21, 10, 56144}, {22, 10, 65501}}},
        // The point one step from the robot with G = 3: fall_start is -2, two
        // falling steps are walked but all three climbing ones, and the far
        // end's profile value 87333 saturates at 65535 instead of wrapping to
        // 21797.
        {"climb_above_65535_saturates", 32, 3.2, kRobot, 256, 600, {{100, 0, OBSTACLE_VALUE}},
         {{10, 10, 43667}, {11, 10, 21834}, {12, 10, 43667}, {13, 10, 65500}, {14, 10, 65535}}},
        // Robot at x 1700 mm on the 16-pixel map is in column 17: nothing
        // changes, and the gradient check (G = 0 at hole width 0) is never made.
        {"robot_off_the_map", 16, 1.6, {1700, 1000, 0}, 50, 0, {{1000, 300, OBSTACLE_VALUE}}, {}},
        {"no_points", 32, 3.2, kRobot, 50, 600, {}, {}},
        {"quality_0_changes_nothing", 32, 3.2, kRobot, 0, 600, {{1000, 300, OBSTACLE_VALUE}}, {}},
        // A point at the robot's position has no direction, and points without
        // a 32-bit pixel cannot be placed: all are skipped, and the last point
        // draws the same ray as on its own.
        {"skipped_points_leave_no_trace", 32, 3.2, kRobot, 50, 600,
         {{0, 0, OBSTACLE_VALUE},
          {0, 0, FREE_VALUE},
          {kNaN, 0, OBSTACLE_VALUE},
          {0, kNaN, FREE_VALUE},
          {kInf, 0, OBSTACLE_VALUE},
          {0, -kInf, OBSTACLE_VALUE},
          {1e300, 0, OBSTACLE_VALUE},
          {0, -1e12, FREE_VALUE},
          {1000, 300, OBSTACLE_VALUE}},
         kFirstObstacleRay},
        // A point 10^7 pixels away: the clip products need 64 bits.
        {"far_point_clipped_onto_the_border", 32, 3.2, kRobot, 50, 600,
         {{1e9, 3e8, OBSTACLE_VALUE}}, kRayToColumn31},
        // A hole width that puts the far end 1.9e9 pixels out: G and 2G pass
        // the 32-bit range; the clipped ray ends long before the gradient.
        {"huge_gradient_width", 32, 3.2, kRobot, 50, 4e11, {{1000, 300, OBSTACLE_VALUE}},
         kRayToColumn31},
    };
}

class RayTest : public testing::TestWithParam<RayCase> {};

TEST_P(RayTest, BlendsExactlyTheListedPixels) {
    const RayCase& ray = GetParam();
    MapRecord test_map(ray.size_pixels, ray.size_meters);
    TestScan test_scan(ray.points);
    map_update(&test_map.map, &test_scan.scan, ray.robot, ray.quality, ray.hole_width_mm);

    std::vector<uint16_t> expected(test_map.pixels().size(), UNEXPLORED_VALUE);
    for (const PixelValue& pixel : ray.expected) {
        expected[pixel.row * ray.size_pixels + pixel.column] = pixel.value;
    }
    const std::vector<uint16_t> actual = test_map.pixels();
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i], expected[i]) << "pixel (" << i % ray.size_pixels << ", "
                                          << i / ray.size_pixels << ")";
    }
}

std::string ray_name(const testing::TestParamInfo<RayCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Rays, RayTest, testing::ValuesIn(ray_cases()), ray_name);

// G = 82 (65500 = 82 * 798 + 64): the accumulator falls to -5207 over the
// fall and pays one extra step on each of the first 36 climbing pixels, so
// the climb ends at 65536: saturated at 65535, where wrapping would give 0.
TEST(MapUpdateTest, WideGradientClimbsPastTheTop) {
    MapRecord test_map(256, 25.6);  // 100 mm to a pixel, as above
    TestScan test_scan({{9000, 0, OBSTACLE_VALUE}});  // pixel (100, 10), far end (182, 10)
    map_update(&test_map.map, &test_scan.scan, kRobot, 256, 16400);
    const struct {
        int32_t column;
        uint16_t value;
    } expected[] = {{18, 65500}, {19, 65500 - 798}, {100, 64},     {101, 64 + 798 + 1},
                    {136, 28828}, {137, 29626},     {181, 64738}, {182, 65535},
                    {183, UNEXPLORED_VALUE}};
    for (const auto& pixel : expected) {
        EXPECT_EQ(test_map.at(pixel.column, 10), pixel.value) << "column " << pixel.column;
    }
}

// Rays compose in the order of the points: the robot's pixel, first on every
// ray, is blended once per point.
TEST(MapUpdateTest, EachRayBlendsTheRobotPixelAgain) {
    const std::vector<Point> free_points = {
        {1000, 300, FREE_VALUE}, {1000, -300, FREE_VALUE}, {-1000, 0, FREE_VALUE}};
    const uint16_t after[] = {34285, 35748, 37142};
    for (size_t count = 1; count <= free_points.size(); ++count) {
        MapRecord test_map(32, 3.2);
        TestScan test_scan(std::vector<Point>(free_points.begin(), free_points.begin() + count));
        map_update(&test_map.map, &test_scan.scan, kRobot, 50, 600);
        EXPECT_EQ(test_map.at(10, 10), after[count - 1]) << count << " points";
    }
}

// A free point weighs quality / 4, truncated toward zero (-5 gives -1). A
// weight outside 0 to 256 extrapolates past the pixel and the target; the
// result stops at the ends of the pixel range instead of wrapping.
TEST(MapUpdateTest, WeightOfTheRobotPixelBlend) {
    struct Case {
        int32_t quality;
        int32_t point_value;
        uint16_t robot_pixel;
    };
    const Case cases[] = {{50, FREE_VALUE, 34285},   {7, FREE_VALUE, 32877},
                          {-5, FREE_VALUE, 32622},   {1000, OBSTACLE_VALUE, 65535},
                          {-1000, OBSTACLE_VALUE, 0}};
    for (const Case& c : cases) {
        MapRecord test_map(32, 3.2);
        TestScan test_scan({{1000, 300, c.point_value}});
        map_update(&test_map.map, &test_scan.scan, kRobot, c.quality, 600);
        EXPECT_EQ(test_map.at(10, 10), c.robot_pixel) << "quality " << c.quality;
    }
}

// The robot's pixel is roundup(scale * x): floor(x + 0.5), so -0.5 pixel
// (x -20 mm at 40 mm to a pixel) is column 0 and on the map, where lround
// would put it in column -1. A pose without a 32-bit pixel is off the map.
TEST(MapUpdateTest, RobotPixelRoundsHalfUp) {
    struct Case {
        double x_mm;
        int32_t column;  // -1: off the map, nothing changes
    };
    const Case cases[] = {{20, 1},    {19.99, 0}, {-20, 0},    {-20.01, -1}, {-21, -1},
                          {kNaN, -1}, {kInf, -1}, {-kInf, -1}, {1e300, -1}};
    for (const Case& c : cases) {
        MapRecord test_map(800, 32);
        TestScan test_scan({{0, 200, FREE_VALUE}});
        map_update(&test_map.map, &test_scan.scan, {c.x_mm, 0, 0}, 256, 600);
        const std::vector<uint16_t> pixels = test_map.pixels();
        for (size_t i = 0; i < pixels.size(); ++i) {
            const bool on_ray = static_cast<int32_t>(i % 800) == c.column;
            if (!on_ray) {
                ASSERT_EQ(pixels[i], UNEXPLORED_VALUE) << "x_mm " << c.x_mm << ", element " << i;
            }
        }
        if (c.column >= 0) {
            EXPECT_EQ(test_map.at(c.column, 0), 40937) << "x_mm " << c.x_mm;  // weight 64
        }
    }
}

// G = 0 ends the process with the message, for obstacle and free points alike
// and whatever the weight: the check comes before any blend.
TEST(MapUpdateDeathTest, NoErrorGradientIsFatal) {
    struct Case {
        const char* name;
        Point point;
        int32_t quality;
    };
    const Case cases[] = {{"obstacle point", {1000, 300, OBSTACLE_VALUE}, 50},
                          {"free point", {1000, 300, FREE_VALUE}, 50},
                          {"quality 0", {1000, 300, OBSTACLE_VALUE}, 0}};
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                MapRecord test_map(32, 3.2);
                TestScan test_scan({c.point});
                map_update(&test_map.map, &test_scan.scan, kRobot, c.quality, 100);
            },
            testing::ExitedWithCode(1), kNoGradientMessage)
            << c.name;
    }
}

struct FatalReport {
    TarnwickFatal kind;
    std::string message;
};

[[noreturn]] void throw_report(TarnwickFatal kind, const char* message) {
    throw FatalReport{kind, message};
}

// A host handler receives the condition and may leave by an exception: the
// points before the failing one keep their rays, and nothing after it runs.
TEST(MapUpdateTest, ThrowingHandlerKeepsTheEarlierRays) {
    const Point first = {1000, 300, OBSTACLE_VALUE};  // G = 1 at hole width 140
    const Point no_gradient = {960, 0, OBSTACLE_VALUE};  // pixel and far end (20, 10)
    const Point after = {-1000, 0, OBSTACLE_VALUE};

    MapRecord only_first(32, 3.2);
    TestScan first_scan({first});
    map_update(&only_first.map, &first_scan.scan, kRobot, 50, 140);

    const TarnwickFatalHandler previous = tarnwick_set_fatal_handler(throw_report);
    MapRecord test_map(32, 3.2);
    TestScan test_scan({first, no_gradient, after});
    bool thrown = false;
    try {
        map_update(&test_map.map, &test_scan.scan, kRobot, 50, 140);
    } catch (const FatalReport& report) {
        thrown = true;
        EXPECT_EQ(report.kind, TARNWICK_FATAL_NO_ERROR_GRADIENT);
        EXPECT_EQ(report.message, "map_update: No error gradient: try increasing hole width\n");
    }
    tarnwick_set_fatal_handler(previous);

    EXPECT_TRUE(thrown);
    EXPECT_EQ(test_map.pixels(), only_first.pixels());
    EXPECT_NE(test_map.at(20, 13), UNEXPLORED_VALUE);  // the first ray is there
}

}  // namespace
