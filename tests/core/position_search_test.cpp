// rmhc_position_search: hill climbing over poses with normal mutations.
//
// Maps and scans are built by hand. The candidates a search draws before its
// first narrowing depend only on the start pose, the deviations and the
// Randomizer, so a twin Randomizer with the same seed predicts them; the
// tests place pixels of known value under chosen candidates and check which
// pose comes back and how many draws the search made (three per pass).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/brennic.h"
#include "core/layout_calls.h"
#include "random/random.h"
#include "tests/support/records.h"
#include "tests/support/rooms.h"

namespace {

using tarnwick_test::TestMap;
using tarnwick_test::TestScan;

Position search(Position start, const Map* map, const Scan* scan, double deviation_xy_mm,
                double deviation_theta_degrees, int32_t iteration_limit, Randomizer* randomizer) {
    // The macOS form carries the laser record; the search must not read it.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Laser laser{-1, nan, nan, nan, -1, nan};
    return tarnwick::search_position(start, laser, map, scan, deviation_xy_mm, deviation_theta_degrees,
                                     iteration_limit, randomizer);
}

Randomizer seeded(int32_t seed) {
    Randomizer randomizer;
    random_init(&randomizer, seed);
    return randomizer;
}

// Advances a Randomizer by the draws of `passes` search passes.
void draw_passes(Randomizer* randomizer, int32_t passes) {
    for (int32_t i = 0; i < 3 * passes; ++i) {
        random_normal(randomizer, 0.0, 1.0);
    }
}

bool same_bytes(const Randomizer& a, const Randomizer& b) {
    return std::memcmp(&a, &b, sizeof(Randomizer)) == 0;
}

void expect_same_pose(const Position& got, const Position& expected) {
    EXPECT_EQ(std::bit_cast<uint64_t>(got.x_mm), std::bit_cast<uint64_t>(expected.x_mm))
        << got.x_mm << " vs " << expected.x_mm;
    EXPECT_EQ(std::bit_cast<uint64_t>(got.y_mm), std::bit_cast<uint64_t>(expected.y_mm))
        << got.y_mm << " vs " << expected.y_mm;
    EXPECT_EQ(std::bit_cast<uint64_t>(got.theta_degrees),
              std::bit_cast<uint64_t>(expected.theta_degrees))
        << got.theta_degrees << " vs " << expected.theta_degrees;
}

// One candidate as the search draws it: x, then y, then the heading.
Position draw_candidate(Randomizer* twin, const Position& centre, double sxy, double sth) {
    Position candidate;
    candidate.x_mm = random_normal(twin, centre.x_mm, sxy);
    candidate.y_mm = random_normal(twin, centre.y_mm, sxy);
    candidate.theta_degrees = random_normal(twin, centre.theta_degrees, sth);
    return candidate;
}

// A world in which the distance of a pose is simply the pixel under the
// pose's own position: one obstacle point at the robot, a 1 mm-per-pixel map
// of 1000 x 1000 pixels holding `background` except where a test sets a
// target. The heading cannot change the distance.
struct PointWorld {
    static constexpr uint16_t background = 1000;
    TestMap grid{1000, 1.0, background};
    TestScan scan;
    const Position start{500.2, 499.9, 10.0};
    const double sxy = 40.0;
    const double sth = 3.0;

    PointWorld() { scan.add(0.0, 0.0); }

    struct Pixel {
        int32_t column;
        int32_t row;
        bool operator==(const Pixel&) const = default;
    };
    // At scale 1 the point at the robot lands on floor(x + 0.5), floor(y + 0.5).
    static Pixel pixel_of(const Position& pose) {
        return {static_cast<int32_t>(std::floor(pose.x_mm + 0.5)),
                static_cast<int32_t>(std::floor(pose.y_mm + 0.5))};
    }
    uint16_t& at(const Pixel& p) { return grid.at(p.column, p.row); }
};

TEST(Search, NonPositiveLimitReturnsStartWithoutDrawing) {
    for (const int32_t limit : {0, -1, -3, std::numeric_limits<int32_t>::min()}) {
        SCOPED_TRACE("iteration_limit " + std::to_string(limit));
        PointWorld world;
        // Improvements lie everywhere around the start: only the limit stops it.
        std::fill(world.grid.pixels.begin(), world.grid.pixels.end(), uint16_t{0});
        world.at(PointWorld::pixel_of(world.start)) = 60000;
        Randomizer randomizer = seeded(2024);
        const Randomizer before = randomizer;

        const Position got = search(world.start, &world.grid.map, world.scan.get(), world.sxy,
                                    world.sth, limit, &randomizer);

        expect_same_pose(got, world.start);
        EXPECT_TRUE(same_bytes(randomizer, before)) << "the Randomizer was drawn from";
    }
}

// Searches that can never accept a candidate return the start pose after
// exactly iteration_limit passes, three draws each.
TEST(Search, NoAcceptedCandidateMeansLimitPassesAndTheStartPose) {
    struct Case {
        std::string name;
        int32_t seed;
        double sxy;
        double sth;
        uint16_t elsewhere;  // the pixels around the start
        double start_x;      // the start's pixel holds 1000 when it is on the map
    };
    const std::vector<Case> cases = {
        // Every candidate is the centre itself, with the start's distance.
        {"both deviations 0", 77, 0.0, 0.0, 0, 500.2},
        // A zero state draws the mean every time, whatever the deviations.
        {"seed 0", 0, 40.0, 3.0, 0, 500.2},
        // Equal distances fail.
        {"every pixel equal", 77, 40.0, 3.0, 1000, 500.2},
        // The start's scan misses the map (-1): candidates that land on
        // perfect pixels still do not count as improvements.
        {"scan misses the map at the start", 77, 40.0, 3.0, 0, -20.0},
        // Near the map's edge about half of the candidates miss it (-1):
        // no fit never beats a fit.
        {"candidates off the map", 77, 40.0, 3.0, 1000, 0.2},
    };
    for (const Case& c : cases) {
        for (const int32_t limit : {1, 2, 3, 10, 101}) {
            SCOPED_TRACE(c.name + ", iteration_limit " + std::to_string(limit));
            PointWorld world;
            std::fill(world.grid.pixels.begin(), world.grid.pixels.end(), c.elsewhere);
            const Position start{c.start_x, world.start.y_mm, world.start.theta_degrees};
            if (c.start_x >= 0.0) {
                world.at(PointWorld::pixel_of(start)) = 1000;
            } else {
                ASSERT_EQ(distance_scan_to_map(&world.grid.map, world.scan.get(), start), -1);
            }
            Randomizer randomizer = seeded(c.seed);
            Randomizer twin = seeded(c.seed);
            draw_passes(&twin, limit);

            const Position got = search(start, &world.grid.map, world.scan.get(), c.sxy, c.sth,
                                        limit, &randomizer);

            expect_same_pose(got, start);
            EXPECT_TRUE(same_bytes(randomizer, twin)) << "not 3 x " << limit << " draws";
        }
    }
}

// One pixel better than all others lies under the candidate of pass k; every
// other candidate fails (an equal distance or off the map). The search then
// narrows at the first pass by which more than iteration_limit / 3 failures
// and the one improvement have happened, and ends iteration_limit failures
// later; or it ends before pass k when iteration_limit failures come first.
TEST(Search, NarrowsOnceFailuresExceedAThirdOfTheLimit) {
    struct Case {
        int32_t limit;
        int32_t k;       // the pass whose candidate improves, counted from 1
        int32_t passes;  // passes the search makes
        bool accepted;   // whether it gets as far as pass k
    };
    const std::vector<Case> cases = {
        // Threshold 0: one failure and one improvement narrow.
        {1, 1, 1 + 1 + 1, true},  // improve, fail (narrow), fail (end)
        {1, 2, 1, false},         // fail (end)
        {2, 1, 2 + 2, true},      // improve, fail (narrow), 2 failures
        {2, 2, 2 + 2, true},      // fail, improve (narrow), 2 failures
        {2, 3, 2, false},
        // Threshold 1: two failures needed.
        {3, 1, 3 + 3, true},  // improve, fail, fail (narrow), 3 failures
        {3, 2, 3 + 3, true},  // fail, improve, fail (narrow)
        {3, 3, 3 + 3, true},  // fail, fail, improve (narrow)
        {3, 4, 3, false},
        // Threshold 3: four failures needed; the improvement at pass 2 does
        // not reset the count, so the narrowing still comes at pass 5.
        {10, 2, 5 + 10, true},
        {10, 4, 5 + 10, true},
        {10, 5, 5 + 10, true},   // four failures first: the improvement narrows at once
        {10, 10, 10 + 10, true},
        {10, 11, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("iteration_limit " + std::to_string(c.limit) + ", improvement at pass " +
                     std::to_string(c.k));
        const int32_t seed = 31337;
        PointWorld world;

        // The candidates before the first narrowing, as the twin predicts them.
        Randomizer twin = seeded(seed);
        std::vector<Position> candidates;
        for (int32_t pass = 1; pass <= c.k; ++pass) {
            candidates.push_back(draw_candidate(&twin, world.start, world.sxy, world.sth));
        }
        const Position target = candidates.back();
        const PointWorld::Pixel target_pixel = PointWorld::pixel_of(target);
        ASSERT_FALSE(target_pixel == PointWorld::pixel_of(world.start));
        for (int32_t pass = 1; pass < c.k; ++pass) {
            ASSERT_FALSE(PointWorld::pixel_of(candidates[pass - 1]) == target_pixel)
                << "pass " << pass << " would improve too; pick another seed";
        }
        world.at(target_pixel) = 100;

        Randomizer randomizer = seeded(seed);
        const Position got = search(world.start, &world.grid.map, world.scan.get(), world.sxy,
                                    world.sth, c.limit, &randomizer);

        expect_same_pose(got, c.accepted ? target : world.start);
        Randomizer after = seeded(seed);
        draw_passes(&after, c.passes);
        EXPECT_TRUE(same_bytes(randomizer, after)) << "expected " << c.passes << " passes";
    }
}

// Each narrowing moves the centre to the best pose and halves both
// deviations: with iteration_limit 3, improvements under the candidates of
// passes 2, 4 and 7 narrow at passes 3, 6 and 9, and the candidates of passes
// 4 and 7 are drawn around the poses found at passes 2 and 4 with half and a
// quarter of the deviations. Three failures after the last narrowing end it.
TEST(Search, NarrowingRecentresAndHalvesBothDeviations) {
    const int32_t seed = 4711;
    PointWorld world;
    const double sxy = world.sxy;
    const double sth = world.sth;

    // The schedule: passes 1-3 around the start, 4-6 around the pose of
    // pass 2, 7-9 around the pose of pass 4, 10-12 around the pose of pass 7.
    Randomizer twin = seeded(seed);
    std::vector<Position> candidates;
    Position centre = world.start;
    double scale = 1.0;
    for (int32_t pass = 1; pass <= 12; ++pass) {
        candidates.push_back(draw_candidate(&twin, centre, sxy * scale, sth * scale));
        if (pass == 3 || pass == 6 || pass == 9) {
            centre = candidates[pass == 3 ? 1 : pass == 6 ? 3 : 6];
            scale *= 0.5;
        }
    }
    struct Target {
        int32_t pass;
        uint16_t value;
    };
    const std::vector<Target> targets = {{2, 100}, {4, 50}, {7, 20}};
    for (const Target& t : targets) {
        world.at(PointWorld::pixel_of(candidates[t.pass - 1])) = t.value;
    }
    // The schedule holds only if no other candidate finds a pixel below the
    // best distance of its moment.
    uint16_t best = world.at(PointWorld::pixel_of(world.start));
    ASSERT_EQ(best, PointWorld::background);
    for (int32_t pass = 1; pass <= 12; ++pass) {
        const uint16_t under = world.at(PointWorld::pixel_of(candidates[pass - 1]));
        const bool is_target = pass == 2 || pass == 4 || pass == 7;
        if (is_target) {
            ASSERT_LT(under, best) << "pass " << pass;
            best = under;
        } else {
            ASSERT_GE(under, best) << "pass " << pass << " would improve; pick another seed";
        }
    }

    Randomizer randomizer = seeded(seed);
    const Position got = search(world.start, &world.grid.map, world.scan.get(), sxy, sth, 3,
                                &randomizer);

    expect_same_pose(got, candidates[6]);
    EXPECT_TRUE(same_bytes(randomizer, twin)) << "expected 12 passes";
}

// A tiny world: a square room of 3 m with walls as obstacle pixels and a
// gradient toward free space around them, on 10 mm pixels, and a scan of it
// taken at a known pose. From a start 60 mm, -40 mm and 2 degrees off, the
// search recovers the pose to within a pixel.
struct Room {
    static constexpr int32_t size = 400;       // 4 m at 10 mm per pixel
    static constexpr double scale = 0.1;       // pixels per mm
    static constexpr double wall_low = 500.0;  // the walls, in mm
    static constexpr double wall_high = 3500.0;
    TestMap grid{size, scale, 0};
    TestScan scan;
    const Position truth{1730.0, 2160.0, 25.0};

    Room() {
        const int32_t low = static_cast<int32_t>(wall_low * scale);
        const int32_t high = static_cast<int32_t>(wall_high * scale);
        for (int32_t row = 0; row < size; ++row) {
            for (int32_t column = 0; column < size; ++column) {
                const int32_t to_wall = std::min({std::abs(column - low), std::abs(column - high),
                                                  std::abs(row - low), std::abs(row - high)});
                grid.at(column, row) = static_cast<uint16_t>(std::min(to_wall * 2000, 65500));
            }
        }
        // One beam every 3 degrees, each hitting the nearest wall.
        const double pi = 3.141592653589793;
        for (int32_t beam = 0; beam < 120; ++beam) {
            const double bearing = beam * 3.0;
            const double world_angle = (truth.theta_degrees + bearing) * pi / 180.0;
            const double range = tarnwick_test::Walls{wall_low, wall_high, wall_low, wall_high}.range(
                truth.x_mm, truth.y_mm, world_angle);
            const double bearing_radians = bearing * pi / 180.0;
            scan.add(range * std::cos(bearing_radians), range * std::sin(bearing_radians));
        }
        // Free-space points never take part in the fit.
        scan.add(100.0, 0.0, FREE_VALUE);
    }
};

TEST(Search, RecoversTheOffsetOfAScanInASquareRoom) {
    Room room;
    const Scan* scan = room.scan.get();
    ASSERT_EQ(distance_scan_to_map(&room.grid.map, scan, room.truth), 0);
    const Position start{room.truth.x_mm + 60.0, room.truth.y_mm - 40.0,
                         room.truth.theta_degrees + 2.0};
    const int32_t start_distance = distance_scan_to_map(&room.grid.map, scan, start);
    ASSERT_GT(start_distance, 0);

    Randomizer randomizer = seeded(12345);
    const Position got = search(start, &room.grid.map, scan, 50.0, 3.0, 300, &randomizer);

    const double pixel_mm = 1.0 / Room::scale;
    EXPECT_NEAR(got.x_mm, room.truth.x_mm, pixel_mm);
    EXPECT_NEAR(got.y_mm, room.truth.y_mm, pixel_mm);
    EXPECT_NEAR(got.theta_degrees, room.truth.theta_degrees, 0.5);
    EXPECT_LT(distance_scan_to_map(&room.grid.map, scan, got), start_distance);
}

TEST(Search, SameSeedSameInputsGiveTheSamePoseAndState) {
    Room room;
    const Scan* scan = room.scan.get();
    const Position start{room.truth.x_mm - 80.0, room.truth.y_mm + 30.0,
                         room.truth.theta_degrees - 4.0};
    Randomizer first = seeded(-99);
    Randomizer second = seeded(-99);

    const Position a = search(start, &room.grid.map, scan, 60.0, 4.0, 200, &first);
    const Position b = search(start, &room.grid.map, scan, 60.0, 4.0, 200, &second);

    expect_same_pose(a, b);
    EXPECT_TRUE(same_bytes(first, second));
    // The Randomizer moved on, so a second search from it draws other candidates.
    const Randomizer fresh = seeded(-99);
    EXPECT_FALSE(same_bytes(first, fresh));
}

}  // namespace
