// mex_tarnwick through the in-process host: dispatch, outputs, conversions,
// handle checks and argument checks. Every call goes through mexFunction
// exactly as MATLAB makes it.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/brennic.h"
#include "core/layout_calls.h"
#include "tests/support/records.h"
#include "gateway_calls.h"
#include "mex_host.h"
#include "random/random.h"

namespace {

using namespace gateway_calls;
using mex_host::scalar;

// Besides serving as a bad input, this marks a missing output in pose_of. NaN compares unequal to
// everything, itself included, so a pose holding it can't pass an equality check by accident.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_value = std::numeric_limits<double>::infinity();

class Gateway : public ::testing::Test {
protected:
    // The tests never destroy the arrays, handles and records they make. They also assert absolute
    // block counts, such as exactly one persistent block after one Map_init, so nothing from one
    // test may carry over into the next.
    void TearDown() override { mex_host::reset(); }
};

// ---- Dispatch --------------------------------------------------------------------

TEST_F(Gateway, NamesOfNoCommandDoNothing) {
    // The names come close to Map_init in capitals, blanks or length, or aren't text at all. The
    // long ones start with the real name, 8 characters plus 112 or 92 more, so a lookup that
    // compared only a prefix would be caught here.
    const std::vector<std::pair<const char*, const mxArray*>> names = {
        {"lower case", mex_host::text("map_init")},
        {"upper case", mex_host::text("MAP_INIT")},
        {"other capitals", mex_host::text("Map_Init")},
        {"trailing blank", mex_host::text("Map_init ")},
        {"leading blank", mex_host::text(" Map_init")},
        {"empty", mex_host::text("")},
        {"120 characters", mex_host::text("Map_init" + std::string(112, 'x'))},
        {"100 characters, cut to 99", mex_host::text("Map_init" + std::string(92, 'x'))},
        {"a double", scalar(1)},
        {"an int64", mex_host::int64_scalar(0)},
        {"a cell", mex_host::cell()},
        {"a struct", mex_host::structure({})},
    };
    for (const auto& [what, name] : names) {
        SCOPED_TRACE(what);
        // The remaining arguments are valid for Map_init. If one of these names were matched after
        // all, a map would be made, and it would show up as an output and as a live block.
        const mex_host::CallResult result = mex_host::call(1, {name, scalar(16), scalar(1.6)});
        EXPECT_EQ(result.outputs[0], nullptr);
        EXPECT_EQ(result.printed, "");
        // The name and number arrays built for the call still exist at this point, so the expected
        // zero covers only blocks that the gateway allocated, not the test's own arguments.
        EXPECT_EQ(mex_host::live_blocks(), 0u);
    }
    // With no arguments there isn't even a name to read. The gateway must notice that before it
    // touches the first argument, and return quietly as it does for an unknown name.
    const mex_host::CallResult no_arguments = mex_host::call(1, {});
    EXPECT_EQ(no_arguments.outputs[0], nullptr);
}

TEST_F(Gateway, MapInitTruncatesItsSizeAndReturnsAnInt64Handle) {
    // The two arguments are converted differently: the pixel count 800.9 is cut to 800, while the
    // size in metres stays a double. 32 is exactly representable, so it can be compared without a
    // tolerance.
    const mxArray* map = make_map(800.9, 32);
    EXPECT_EQ(mxGetClassID(map), mxINT64_CLASS);
    EXPECT_EQ(mxGetM(map), 1u);
    EXPECT_EQ(mxGetN(map), 1u);
    EXPECT_FALSE(mxIsComplex(map));
    EXPECT_EQ(record<Map>(map)->size_pixels, 800);
    EXPECT_EQ(record<Map>(map)->size_meters, 32.0);
    // A map accounts for exactly one persistent block. Other tests build on such counts when they
    // check that a call made or released records.
    EXPECT_EQ(mex_host::persistent_blocks(), 1u);
}

TEST_F(Gateway, AFirstOutputIsFilledEvenWhenNoneIsRequested) {
    // MATLAB lets a MEX function set the first output even when the caller asked for none, and
    // shows it as ans. Here nlhs is 0, and the handle must still be returned.
    const std::vector<mxArray*> outputs = run(0, "Map_init", {scalar(4), scalar(1)});
    ASSERT_NE(outputs[0], nullptr);
    EXPECT_EQ(mxGetClassID(outputs[0]), mxINT64_CLASS);
}

TEST_F(Gateway, TwoMapsHaveTwoHandlesAndBothStayUsable) {
    const mxArray* small = make_map(4, 1);
    const mxArray* large = make_map(6, 2);
    EXPECT_NE(record<Map>(small), record<Map>(large));
    // The small map is printed only after the large one was made, so a gateway that kept a single
    // current map would print 6 x 6 here. The image sizes below check the same separation: 4 x 4
    // gives 16 bytes and 6 x 6 gives 36.
    EXPECT_EQ(mex_host::call(0, command("Map_disp", {small})).printed,
              "size = 4 x 4 pixels | = 1.000000 meters\n");
    EXPECT_EQ(mex_host::call(0, command("Map_disp", {large})).printed,
              "size = 6 x 6 pixels | = 2.000000 meters\n");
    EXPECT_EQ(image(small).size(), 16u);
    EXPECT_EQ(image(large).size(), 36u);
}

TEST_F(Gateway, MapGetElementIJIsThePixelAtXIMinus1YJMinus1) {
    const mxArray* map = make_map(4, 0.1);
    Map* pixels = record<Map>(map);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            // The value goes into the upper byte of the 16-bit pixel, which is the byte Map_get is
            // expected to return. 16x + 3y + 1 is different for all 16 pixels, because 3y reaches
            // at most 9, and its largest value is 58, so it fits a byte. A transposed result would
            // show: pixel (1, 0) holds 17 and pixel (0, 1) holds 4.
            pixels->pixels[y * 4 + x] = static_cast<uint16_t>((16 * x + 3 * y + 1) << 8);
        }
    }
    const mxArray* matrix = run(1, "Map_get", {map})[0];
    ASSERT_EQ(mxGetClassID(matrix), mxUINT8_CLASS);
    ASSERT_EQ(mxGetM(matrix), 4u);
    ASSERT_EQ(mxGetN(matrix), 4u);
    const auto* bytes = static_cast<const uint8_t*>(mxGetData(matrix));
    // The indices are MATLAB's and start at 1. Element (2, 3) is pixel x = 1, y = 2: it lies at
    // byte 1 + 2 * 4 = 9 and must hold 16 + 6 + 1 = 23.
    for (int i = 1; i <= 4; ++i) {
        for (int j = 1; j <= 4; ++j) {
            // Column-major: element (i, j) is byte (i - 1) + (j - 1) x rows.
            EXPECT_EQ(bytes[(i - 1) + (j - 1) * 4], 16 * (i - 1) + 3 * (j - 1) + 1)
                << "element (" << i << ", " << j << ")";
        }
    }
}

TEST_F(Gateway, DisplayCommandsPrintExactlyOneLine) {
    // A new scan has no points until its first update, so the first line printed must show zero
    // for both kinds.
    const ScanHandles scan = make_scan(LaserFields{}, 1);
    EXPECT_EQ(mex_host::call(0, command("Scan_disp", {scan.scan})).printed,
              "0 obstacle points | 0 free points\n");
    update_scan(scan, sweep(12), 100, {0, 0});
    const Scan& filled = *record<Scan>(scan.scan);
    // Both kinds of points must be present before the second line is checked. If either count were
    // zero, the subtraction that gives the free points would hardly be tested.
    ASSERT_GT(filled.obstacle_count, 0);
    ASSERT_GT(filled.point_count, filled.obstacle_count);
    EXPECT_EQ(mex_host::call(0, command("Scan_disp", {scan.scan})).printed,
              std::to_string(filled.obstacle_count) + " obstacle points | " +
                  std::to_string(filled.point_count - filled.obstacle_count) + " free points\n");
    const std::string map_line = mex_host::call(0, command("Map_disp", {make_map(1000, 25.5)})).printed;
    EXPECT_EQ(map_line, "size = 1000 x 1000 pixels | = 25.500000 meters\n");
}

// ---- Conversions -------------------------------------------------------------------

TEST_F(Gateway, IntegerArgumentsTruncateTowardZero) {
    // The seed is given here as a signed number, but the record keeps it unsigned. The comparison
    // therefore casts it: -3 is expected as 4294967293.
    struct Case {
        double value;
        int32_t seed;
    };
    // The two cases at the ends require that the range is checked after truncation: 2147483647.9
    // is above INT32_MAX but becomes exactly INT32_MAX, so it has to be accepted. -0.5 and 0.7
    // both become 0, which rules out rounding to nearest or downward.
    const Case cases[] = {
        {42.9, 42}, {-3.5, -3}, {-0.5, 0}, {0.7, 0}, {-2.7, -2},
        {2147483647.9, INT32_MAX}, {-2147483648.9, INT32_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const mxArray* randomizer = make_randomizer(c.value);
        EXPECT_EQ(record<Randomizer>(randomizer)->seed, static_cast<uint32_t>(c.seed));
    }
    // These are the nearest whole numbers outside the 32-bit range on either side, and the values
    // that have no integer at all. Converting any of them to int32_t directly is undefined in C++,
    // so they have to be rejected before the cast.
    for (const double value : {2147483648.0, -2147483649.0, nan_value, inf_value, -inf_value}) {
        SCOPED_TRACE(value);
        std::string message;
        EXPECT_EQ(error_of(1, "Randomizer_init", {scalar(value)}, &message), "tarnwick:outOfRange");
        // rfind with a start position of 0 can match only at the beginning, so this is a prefix
        // test. The text after the prefix is left open.
        EXPECT_EQ(message.rfind("Randomizer_init: argument 1 (seed)", 0), 0u) << message;
    }
}

TEST_F(Gateway, EveryNumericClassIsReadAsADouble) {
    for (const mxClassID class_id : {mxSINGLE_CLASS, mxINT8_CLASS, mxUINT8_CLASS, mxINT16_CLASS,
                                     mxUINT16_CLASS, mxINT32_CLASS, mxUINT32_CLASS, mxINT64_CLASS,
                                     mxUINT64_CLASS}) {
        SCOPED_TRACE(static_cast<int>(class_id));
        // A 1 x 1 array of the class under test, which is filled through its raw data below.
        mxArray* size = mex_host::numeric(class_id, 1, 1);
        if (class_id == mxSINGLE_CLASS) {
            *static_cast<float*>(mxGetData(size)) = 5.0f;
        } else {
            // Only the first byte is written. That gives 5 in the wider classes because the host
            // is little-endian and the other bytes of the new array are zero.
            static_cast<uint8_t*>(mxGetData(size))[0] = 5;  // 5 in every integer class
        }
        EXPECT_EQ(record<Map>(run(1, "Map_init", {size, scalar(1)})[0])->size_pixels, 5);
    }
}

// A map with one sweep integrated into it at the given quality argument.
std::vector<uint8_t> image_after_update(const mxArray* quality) {
    // Each call makes its own map and scan, so two returned images can differ only through the
    // quality argument. The map is 3.2 m wide, or 3200 mm, which puts the position (1600, 1600)
    // used below at its centre.
    const mxArray* map = make_map(32, 3.2);
    const ScanHandles scan = make_scan(LaserFields{}, 1);
    update_scan(scan, sweep(12), 200, {0, 0});
    run(0, "Map_update", {map, scan.scan, position_struct(1600, 1600, 0), quality, scalar(600)});
    return image(map);
}

TEST_F(Gateway, QualityTruncatesTowardZero) {
    EXPECT_EQ(image_after_update(scalar(255.9)), image_after_update(scalar(255)));
    // This inequality gives the equality above its meaning: a step of one in quality is visible in
    // the image, so rounding 255.9 up to 256 instead of cutting it could be noticed as well.
    EXPECT_NE(image_after_update(scalar(255)), image_after_update(scalar(254)));
    // -0.5 becomes 0, which blends nothing: the map stays as it was made.
    EXPECT_EQ(image_after_update(scalar(-0.5)), image(make_map(32, 3.2)));
    // 256 is the highest quality accepted, as the rejection table starts at TARNWICK_MAX_QUALITY +
    // 1. 256.7 must therefore be cut before it is compared with the limit.
    EXPECT_EQ(image_after_update(scalar(256.7)), image_after_update(scalar(256)));
}

TEST_F(Gateway, TheThirdVelocityIsIgnored) {
    // Each case has its own scan, since an update changes the scan it is given. Except for the
    // velocities all three updates are the same.
    const ScanHandles two = make_scan(LaserFields{}, 2);
    const ScanHandles three = make_scan(LaserFields{}, 2);
    const ScanHandles other_turn = make_scan(LaserFields{}, 2);
    update_scan(two, sweep(12), 100, {300, 20});
    update_scan(three, sweep(12), 100, {300, 20, 999});
    // The control case changes the second velocity by one, from 20 to 21. Its points must differ,
    // which shows that velocities do reach the points and that the 999 above was really left out.
    update_scan(other_turn, sweep(12), 100, {300, 21});
    EXPECT_GT(points_of(two).point_count, 0);
    EXPECT_EQ(points_of(two), points_of(three));
    EXPECT_NE(points_of(two), points_of(other_turn));
}

TEST_F(Gateway, DetectionMarginTruncatesTowardZero) {
    LaserFields fields;
    // 2.9 tells truncation from rounding: 2 is expected, not 3. The margin is looked up in a
    // different record in each variant, because the macOS one keeps the laser in a record with its
    // own handle, while the other holds it inside the scan.
    fields.detection_margin = 2.9;
    const ScanHandles scan = make_scan(fields, 1);
#if TARNWICK_MACOS_VARIANT
    EXPECT_EQ(record<Laser>(scan.laser)->detection_margin, 2);
#else
    EXPECT_EQ(record<Scan>(scan.scan)->laser.detection_margin, 2);
#endif
}

// ---- The cycle against the core ------------------------------------------------------

// The same sweep, search and integration through the gateway and through the
// core: the gateway must hand every value over unchanged and in its place.
TEST_F(Gateway, OneCycleMatchesTheCoreCalledDirectly) {
    // The six fields get values that all differ from each other. If the gateway swapped two of
    // them, or read one in place of another, the points or the pose would be likely to differ from
    // the core's.
    LaserFields fields;
    fields.scan_size = 24;
    fields.scan_rate_hz = 7.25;
    fields.detection_angle_degrees = 270;
    fields.distance_no_detection_mm = 3500.6;
    fields.detection_margin = 1;
    fields.offset_mm = 12;
    const int32_t span = 3;
    const std::vector<int32_t> distances = sweep(24);
    const Position start{1610.5, 1590.25, 3.5};

    // Through the gateway.
    const mxArray* map = make_map(48, 4.8);
    const ScanHandles scan = make_scan(fields, span);
    const mxArray* randomizer = make_randomizer(11);
    update_scan(scan, distances, 150, {120, -8});
    // The first integration, at the map's centre, puts obstacles into the empty map, so the search
    // that follows has something to match against. The same steps in the same order are repeated
    // for the core below, because each result depends on the records left by the step before.
    run(0, "Map_update", {map, scan.scan, position_struct(1600, 1600, 0), scalar(60), scalar(600)});
    const std::vector<mxArray*> pose =
        run(3, "rmhcPositionSearch",
            {position_struct(start.x_mm, start.y_mm, start.theta_degrees), map, scan.scan,
             laser_struct(fields), scalar(40), scalar(4), scalar(25), randomizer});
    const Position found{mxGetScalar(pose[0]), mxGetScalar(pose[1]), mxGetScalar(pose[2])};
    // The pose that came out of the gateway goes back in as a new struct. Any loss in this round
    // trip would show up in the final image.
    run(0, "Map_update", {map, scan.scan, position_struct(found.x_mm, found.y_mm, found.theta_degrees),
                          scalar(60), scalar(600)});

    // The core by itself.
    tarnwick_test::MapRecord core_map(48, 4.8);
    // The laser is written out by position, in the order of the fields set above: 24 beams, 7.25
    // Hz, 270 degrees, 3500.6 mm, margin 1 and offset 12 mm. When a field above changes, this line
    // has to change with it.
    tarnwick_test::ScanRecord core_scan(Laser{24, 7.25, 270, 3500.6, 1, 12}, span);
    core_scan.update(distances, 150, 120, -8);
    Randomizer* core_randomizer = random_new(11);
    map_update(core_map.get(), core_scan.get(), Position{1600, 1600, 0}, 60, 600);
    // 40, 4 and 25 are the gateway's arguments 5 to 7, and start is the pose it received as a
    // struct. The randomizer has the same seed, 11, so both searches draw the same numbers.
    const Position core_found = tarnwick::search_position(start, core_scan.laser, core_map.get(), core_scan.get(),
                                                          40, 4, 25, core_randomizer);
    map_update(core_map.get(), core_scan.get(), core_found, 60, 600);

    EXPECT_EQ(points_of(scan), points_of(core_scan.scan));
    // The bit patterns are compared instead of the values. This is stricter than ==, which takes
    // 0.0 and -0.0 as equal, and it demands that not even the last bit changes on the way through
    // the gateway.
    EXPECT_EQ(std::bit_cast<uint64_t>(found.x_mm), std::bit_cast<uint64_t>(core_found.x_mm));
    EXPECT_EQ(std::bit_cast<uint64_t>(found.y_mm), std::bit_cast<uint64_t>(core_found.y_mm));
    EXPECT_EQ(std::bit_cast<uint64_t>(found.theta_degrees),
              std::bit_cast<uint64_t>(core_found.theta_degrees));
    // A draw moves the seed on, so equal seeds at the end are a sign that both searches drew
    // equally often, even if extra draws would have left the pose unchanged.
    EXPECT_EQ(record<Randomizer>(randomizer)->seed, core_randomizer->seed);
    EXPECT_EQ(image(map), core_map.image());

    // This randomizer came straight from random_new and not through the gateway, so the test owns
    // it and has to free it itself.
    random_free(core_randomizer);
}

// ---- The search command ----------------------------------------------------------------

// A map with walls and a scan of them, for the searches.
struct SearchWorld {
    // The map and the scan are made by their initializers before the constructor body runs, and
    // the body relies on that when it fills them. 48 pixels over 4.8 m make each pixel 100 mm
    // wide.
    const mxArray* map = make_map(48, 4.8);
    ScanHandles scan = make_scan(LaserFields{}, 2);
    SearchWorld() {
        // The scan has to be filled before it is integrated, as Map_update draws the points the
        // scan already holds. The position (2400, 2400) is the centre of the 4800 mm map.
        update_scan(scan, sweep(12), 150, {0, 0});
        run(0, "Map_update",
            {map, scan.scan, position_struct(2400, 2400, 0), scalar(128), scalar(600)});
    }
    // The start lies 30 mm, -20 mm and 4 degrees away from the pose the map was drawn from, so the
    // search has room to improve. The randomizer comes from the caller, since its state decides
    // the result. Without a laser a struct of the default fields is passed.
    Arguments search(const mxArray* randomizer, double iteration_limit = 40,
                     const mxArray* laser = nullptr) const {
        return {position_struct(2430, 2380, 4), map, scan.scan,
                laser != nullptr ? laser : laser_struct(LaserFields{}), scalar(60), scalar(5),
                scalar(iteration_limit), randomizer};
    }
};

std::vector<double> pose_of(const std::vector<mxArray*>& outputs) {
    std::vector<double> pose;
    for (const mxArray* output : outputs) {
        // A null output becomes NaN rather than being read, so a missing output makes the
        // comparison fail instead of crashing the test.
        pose.push_back(output == nullptr ? nan_value : mxGetScalar(output));
    }
    return pose;
}

TEST_F(Gateway, SearchFillsOnlyTheRequestedOutputs) {
    const SearchWorld world;
    // The reference pose uses a randomizer of seed 5, and every run below makes a new one of that
    // seed. Sharing one randomizer would give each search other random numbers, because a search
    // leaves it advanced.
    const std::vector<double> full =
        pose_of(run(3, "rmhcPositionSearch", world.search(make_randomizer(5))));
    ASSERT_EQ(full.size(), 3u);
    EXPECT_NE(full, (std::vector<double>{2430, 2380, 4})) << "the search should move the pose";
    for (const int nlhs : {0, 1, 2, 3}) {
        SCOPED_TRACE(nlhs);
        const std::vector<mxArray*> outputs =
            run(nlhs, "rmhcPositionSearch", world.search(make_randomizer(5)));
        // For nlhs = 0 one output is still expected, so the counts for 0, 1, 2 and 3 are 1, 1, 2
        // and 3. The values must match the full run too, as asking for fewer outputs may not alter
        // the search.
        ASSERT_EQ(outputs.size(), static_cast<std::size_t>(std::max(nlhs, 1)));
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            ASSERT_NE(outputs[i], nullptr);
            EXPECT_EQ(mxGetClassID(outputs[i]), mxDOUBLE_CLASS);
            EXPECT_EQ(mxGetNumberOfElements(outputs[i]), 1u);
            EXPECT_EQ(mxGetScalar(outputs[i]), full[i]) << "output " << i;
        }
    }
}

TEST_F(Gateway, AnIterationLimitBelowOneReturnsTheStartAndDrawsNothing) {
    const SearchWorld world;
    const mxArray* randomizer = make_randomizer(5);
    const uint32_t seed = record<Randomizer>(randomizer)->seed;
    // 0.7 is cut to 0, which is accepted as a limit. The start must come back unchanged, and the
    // seed read beforehand shows whether a random number was drawn all the same.
    EXPECT_EQ(pose_of(run(3, "rmhcPositionSearch", world.search(randomizer, 0.7))),
              (std::vector<double>{2430, 2380, 4}));
    EXPECT_EQ(record<Randomizer>(randomizer)->seed, seed);
}

TEST_F(Gateway, RandomizersOfOneSeedGiveTheSameSearches) {
    const SearchWorld world;
    const mxArray* first = make_randomizer(9);
    const mxArray* second = make_randomizer(9);
    // The searches run one after another on the same two randomizers. From the second round on,
    // the results agree only if the previous search left both in the same state, which a single
    // round would not show.
    for (int search = 0; search < 3; ++search) {
        SCOPED_TRACE(search);
        EXPECT_EQ(pose_of(run(3, "rmhcPositionSearch", world.search(first))),
                  pose_of(run(3, "rmhcPositionSearch", world.search(second))));
    }
}

TEST_F(Gateway, TheRandomizerHandleIsReadByItsValue) {
    const SearchWorld world;
    const mxArray* handle = make_randomizer(9);
    const mxArray* twin = make_randomizer(9);
    int64_t value;
    // mxGetPr returns a double pointer, but the array holds an int64. Copying the bytes gives the
    // integer itself, where reading through the pointer would take the same bits for a
    // floating-point number.
    std::memcpy(&value, mxGetPr(twin), sizeof value);
    // This command also accepts the randomizer's handle as a double, unlike the map handles, which
    // must be int64. The conversion is exact for values up to 2^53, so an address below that
    // survives it. The twin has the same seed, which is why the poses can be compared.
    EXPECT_EQ(pose_of(run(3, "rmhcPositionSearch", world.search(handle))),
              pose_of(run(3, "rmhcPositionSearch", world.search(scalar(static_cast<double>(value))))));
}

TEST_F(Gateway, TheSearchLaserArgument) {
    const SearchWorld world;
    // Two randomizers of one seed, so that the search with the struct and the search with the
    // empty argument start alike and can differ only through the laser.
    const mxArray* with_struct = make_randomizer(3);
    const mxArray* with_empty = make_randomizer(3);
    const std::vector<double> pose = pose_of(run(3, "rmhcPositionSearch", world.search(with_struct)));
    const mxArray* empty = mex_host::numeric(mxDOUBLE_CLASS, 0, 0);
#if TARNWICK_MACOS_VARIANT
    // The macOS search reads the laser struct.
    EXPECT_EQ(error_of(3, "rmhcPositionSearch", world.search(with_empty, 40, empty)),
              "tarnwick:wrongType");
    (void)pose;
#else
    // The Linux search never looks at it.
    EXPECT_EQ(pose_of(run(3, "rmhcPositionSearch", world.search(with_empty, 40, empty))), pose);
#endif
}

// ---- Scan handles ------------------------------------------------------------------------

TEST_F(Gateway, ScanInitReturnsItsHandles) {
    // The macOS variant returns a handle for the scan and a second one for its laser. In the other
    // variant the laser is part of the scan record, so there is a single handle.
    const std::vector<mxArray*> outputs =
        run(TARNWICK_MACOS_VARIANT ? 2 : 1, "Scan_init", {laser_struct(LaserFields{}), scalar(1)});
    for (const mxArray* handle : outputs) {
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(mxGetClassID(handle), mxINT64_CLASS);
        EXPECT_EQ(mxGetNumberOfElements(handle), 1u);
    }
    // Each returned handle stands for one persistent block of its own, so the two counts have to
    // agree in both variants.
    EXPECT_EQ(mex_host::persistent_blocks(), outputs.size());
#if TARNWICK_MACOS_VARIANT
    EXPECT_NE(record<void>(outputs[0]), record<void>(outputs[1]));
    // Asked for the scan alone, Scan_init makes no laser record.
    run(1, "Scan_init", {laser_struct(LaserFields{}), scalar(1)});
    // Two blocks remain from the first call, and the scan on its own adds one. A fourth would be a
    // laser record whose handle nobody received.
    EXPECT_EQ(mex_host::persistent_blocks(), 3u);
#endif
}

#if TARNWICK_MACOS_VARIANT
TEST_F(Gateway, ScanUpdateUsesTheLaserItIsGiven) {
    LaserFields narrow;
    narrow.detection_angle_degrees = 90;
    const ScanHandles wide_scan = make_scan(LaserFields{}, 1);
    const ScanHandles narrow_scan = make_scan(narrow, 1);
    // Pairs the wide scan with the narrow laser. Nothing in the scan is replaced for good: the
    // laser counts only for the update it is passed to.
    const ScanHandles borrowing{wide_scan.scan, narrow_scan.laser};
    update_scan(borrowing, sweep(12), 100, {50, 5});
    // The points have to be taken here, because the last update of this test writes to the same
    // scan again.
    const ScanPoints borrowed = points_of(wide_scan);
    update_scan(narrow_scan, sweep(12), 100, {50, 5});
    EXPECT_EQ(borrowed, points_of(narrow_scan));
    // The same scan, now updated with its own laser, must give other points. Otherwise the
    // equality above would hold even if the laser argument were ignored.
    update_scan(wide_scan, sweep(12), 100, {50, 5});
    EXPECT_NE(borrowed, points_of(wide_scan));
}
#endif

// ---- Stale handles -------------------------------------------------------------------------

TEST_F(Gateway, HandlesFromBeforeTheModuleWasClearedAreUnknown) {
    const mxArray* map = make_map(8, 1);
    const ScanHandles scan = make_scan(LaserFields{}, 1);
    // Makes sure there is something to release, so that the zero after the clear isn't true from
    // the start.
    EXPECT_GT(mex_host::persistent_blocks(), 0u);
    mex_host::clear_mex();
    EXPECT_EQ(mex_host::persistent_blocks(), 0u) << "clearing the module releases its records";
    // Checked before any new record exists: a new one may take a freed address.
    EXPECT_EQ(error_of(0, "Map_disp", {map}), "tarnwick:unknownHandle");
    EXPECT_EQ(error_of(0, "Scan_disp", {scan.scan}), "tarnwick:unknownHandle");
    EXPECT_EQ(image(make_map(8, 1)).size(), 64u) << "the module works again after the clear";
}

// ---- Rejected calls ------------------------------------------------------------------------

// Records of every kind, for calls that must leave them as they are.
struct World {
    LaserFields fields;
    const mxArray* map;
    ScanHandles scan;
    ScanHandles wide;  // 24 beams: its laser sweeps more than `scan` holds
    const mxArray* randomizer;

    // The records are filled with real content: the scan gets points and the map is drawn on. A
    // rejected call that emptied or overwrote one of them would then be visible when the states
    // are compared.
    World() {
        map = make_map(32, 3.2);
        scan = make_scan(fields, 1);
        LaserFields wide_fields;
        wide_fields.scan_size = 24;
        wide = make_scan(wide_fields, 1);
        randomizer = make_randomizer(21);
        update_scan(scan, sweep(12), 200, {40, 3});
        run(0, "Map_update", {map, scan.scan, position_struct(1600, 1600, 0), scalar(80), scalar(600)});
    }

    // Valid arguments of each command, numbered from 1.
    Arguments arguments(const std::string& name) const {
        // The argument arrays are made anew on each call, but the handles in them refer to this
        // World's records. The span of 1 for Scan_init matters to the table, whose limits on
        // scan_size are worked out for it. A name not tested here gets the arguments of
        // rmhcPositionSearch from the last return.
        if (name == "Map_init") return {scalar(16), scalar(1.6)};
        if (name == "Map_disp" || name == "Map_get") return {map};
        if (name == "Map_update") {
            return {map, scan.scan, position_struct(1600, 1600, 10), scalar(50), scalar(600)};
        }
        if (name == "Scan_init") return {laser_struct(fields), scalar(1)};
        if (name == "Scan_disp") return {scan.scan};
        if (name == "Scan_update") {
            return scan_update_arguments(scan, mex_host::int32s(sweep(12)), scalar(200),
                                         mex_host::doubles({10, 1}));
        }
        if (name == "Randomizer_init") return {scalar(3)};
        return {position_struct(1600, 1600, 0), map, scan.scan, laser_struct(fields), scalar(50),
                scalar(5), scalar(30), randomizer};
    }

    struct State {
        std::vector<uint8_t> image;
        uint32_t seed;
        ScanPoints points;
        // The count catches a rejected command that creates a record before it notices the error.
        // The other three members would miss that, as they only look at records that already
        // exist.
        std::size_t persistent_blocks;
        bool operator==(const State&) const = default;
    };
    // The contents are read directly from the records, so taking a state doesn't itself change
    // what the next one will show.
    State state() const {
        return State{gateway_calls::image(map), record<Randomizer>(randomizer)->seed,
                     points_of(scan), mex_host::persistent_blocks()};
    }
};

// Scan_update takes the laser handle as its second argument in the macOS variant only, which moves
// the later ones up by one. The distances, hole width and velocities are arguments 3, 4 and 5
// there, and 2, 3 and 4 otherwise.
constexpr int scan_update_distances = TARNWICK_MACOS_VARIANT ? 3 : 2;
constexpr int scan_update_hole_width = scan_update_distances + 1;
constexpr int scan_update_velocities = scan_update_distances + 2;

using Replacement = std::function<const mxArray*(const World&)>;

// One call that must be rejected: a command with valid arguments, of which
// `argument` is replaced (or, without replacement, it and all later ones
// left out).
struct BadCall {
    const char* what;
    const char* command;
    // Numbered from 1, as in the gateway's messages. 0 means that the arguments stay valid and the
    // call is wrong only in its number of outputs.
    int argument;
    Replacement replacement;
    const char* identifier;
    // Commands without an output need 0 here. With the default of 1 their rows would also ask for
    // too many outputs, and that error could hide the one being tested.
    int nlhs = 1;
};

const mxArray* laser_without(const char* field) {
    const LaserFields f;
    std::vector<mex_host::Field> fields = {{"scan_size", scalar(f.scan_size)},
                                           {"scan_rate_hz", scalar(f.scan_rate_hz)},
                                           {"detection_angle_degrees", scalar(f.detection_angle_degrees)},
                                           {"distance_no_detection_mm", scalar(f.distance_no_detection_mm)},
                                           {"detection_margin", scalar(f.detection_margin)},
                                           {"offset_mm", scalar(f.offset_mm)}};
    // The list is built complete and one entry is then taken out, so all other fields keep valid
    // values and the missing one is the only possible complaint. A name that matches no field
    // would leave the struct whole.
    std::erase_if(fields, [field](const mex_host::Field& entry) { return entry.first == field; });
    return mex_host::structure(fields);
}

// Starts from the default laser and alters what the given function changes. With a span of 1, a
// scan_size of 2147483644 fits 32 bits by itself, but 4 more make 2147483648, one above INT32_MAX.
// A rate of 0.99 / 360 Hz is 0.99 degrees per second, which becomes 0 as an integer.
Replacement laser_with(void (*change)(LaserFields&)) {
    return [change](const World&) {
        LaserFields fields;
        change(fields);
        return laser_struct(fields);
    };
}

// Wraps a plain number as a replacement that ignores the World. Many rows use it for limits: a map
// of 46341 pixels a side would have 2147488281 pixels, more than INT32_MAX, while 46340 a side
// gives 2147395600 and still fits.
Replacement value(double v) {
    return [v](const World&) { return scalar(v); };
}

// Takes a function and not a finished array, so the array is made when its row runs and not while
// the table is built. Only lambdas without captures convert to this pointer type; rows that need
// the World pass their own lambda.
Replacement array(const mxArray* (*make)()) {
    return [make](const World&) { return make(); };
}

// Gives the rows on handles a real address to spoil: one adds 8 to it, so that it points inside a
// record instead of at its start, and another passes the right address in an array of the wrong
// class.
int64_t address_of(const mxArray* handle) {
    int64_t address;
    std::memcpy(&address, mxGetPr(handle), sizeof address);
    return address;
}

std::vector<BadCall> bad_calls() {
    using mex_host::int32s;
    using mex_host::text;
    // A row names the case, the command, the argument to spoil, its replacement, the expected
    // identifier and the number of outputs. nullptr becomes an empty function, which drops the
    // argument and all after it. Each row should have just one fault, so that the identifier
    // doesn't depend on the order in which the gateway makes its checks.
    std::vector<BadCall> calls = {
        // Missing arguments.
        {"Map_init without size_meters", "Map_init", 2, nullptr, "tarnwick:missingArgument"},
        {"Map_disp without its map", "Map_disp", 1, nullptr, "tarnwick:missingArgument", 0},
        {"Map_update without hole_width_mm", "Map_update", 5, nullptr, "tarnwick:missingArgument", 0},
        {"Map_get without its map", "Map_get", 1, nullptr, "tarnwick:missingArgument"},
        {"Scan_init without span", "Scan_init", 2, nullptr, "tarnwick:missingArgument"},
        {"Scan_update without velocities", "Scan_update", scan_update_velocities, nullptr,
         "tarnwick:missingArgument", 0},
        {"Randomizer_init without seed", "Randomizer_init", 1, nullptr, "tarnwick:missingArgument"},
        {"search without the laser argument", "rmhcPositionSearch", 4, nullptr,
         "tarnwick:missingArgument", 3},
        {"search without randomizer", "rmhcPositionSearch", 8, nullptr, "tarnwick:missingArgument", 3},

        // Wrong classes and empty values where a number is read.
        {"size_pixels as text", "Map_init", 1, array([]() -> const mxArray* { return text("800"); }),
         "tarnwick:wrongType"},
        {"size_pixels empty", "Map_init", 1,
         array([]() -> const mxArray* { return mex_host::numeric(mxDOUBLE_CLASS, 0, 0); }),
         "tarnwick:wrongType"},
        {"size_pixels complex", "Map_init", 1,
         array([]() -> const mxArray* { return mex_host::complex_scalar(16, 1); }), "tarnwick:wrongType"},
        {"size_pixels sparse", "Map_init", 1,
         array([]() -> const mxArray* { return mex_host::sparse_scalar(16); }), "tarnwick:wrongType"},
        {"size_pixels logical", "Map_init", 1,
         array([]() -> const mxArray* { return mex_host::logical_scalar(true); }), "tarnwick:wrongType"},
        {"size_meters a cell", "Map_init", 2, array([]() -> const mxArray* { return mex_host::cell(); }),
         "tarnwick:wrongType"},
        {"quality as text", "Map_update", 4, array([]() -> const mxArray* { return text("q"); }),
         "tarnwick:wrongType", 0},
        {"hole_width_mm empty", "Map_update", 5,
         array([]() -> const mxArray* { return mex_host::numeric(mxDOUBLE_CLASS, 1, 0); }),
         "tarnwick:wrongType", 0},
        {"seed as a struct", "Randomizer_init", 1,
         array([]() -> const mxArray* { return mex_host::structure({}); }), "tarnwick:wrongType"},
        {"deviation as text", "rmhcPositionSearch", 5, array([]() -> const mxArray* { return text("5"); }),
         "tarnwick:wrongType", 3},
        {"span as text", "Scan_init", 2, array([]() -> const mxArray* { return text("1"); }),
         "tarnwick:wrongType"},
        {"scan hole_width_mm as text", "Scan_update", scan_update_hole_width,
         array([]() -> const mxArray* { return text("h"); }), "tarnwick:wrongType", 0},

        // Structs.
        {"position as a number", "Map_update", 3, value(1), "tarnwick:wrongType", 0},
        {"position without elements", "Map_update", 3,
         array([]() -> const mxArray* {
             // The struct has all three field names but no element, so there is no value to read
             // from any of them. That counts as a wrong type and not as a missing field.
             return mex_host::empty_structure({"x_mm", "y_mm", "theta_degrees"});
         }),
         "tarnwick:wrongType", 0},
        {"position without y_mm", "Map_update", 3,
         array([]() -> const mxArray* {
             return mex_host::structure({{"x_mm", scalar(1)}, {"theta_degrees", scalar(0)}});
         }),
         "tarnwick:missingField", 0},
        {"position with text theta", "Map_update", 3,
         array([]() -> const mxArray* {
             // All fields are present, but theta_degrees is text. The text "0" must not be taken
             // for the number 0, so the error is the wrong type and not a missing field.
             return mex_host::structure(
                 {{"x_mm", scalar(1)}, {"y_mm", scalar(1)}, {"theta_degrees", text("0")}});
         }),
         "tarnwick:wrongType", 0},
        {"start without theta_degrees", "rmhcPositionSearch", 1,
         array([]() -> const mxArray* {
             // The position struct is read by two commands. This row covers the search, where it
             // is the first argument, so the message has to name another command and number than
             // for Map_update.
             return mex_host::structure({{"x_mm", scalar(1)}, {"y_mm", scalar(1)}});
         }),
         "tarnwick:missingField", 3},
        {"laser as a number", "Scan_init", 1, value(360), "tarnwick:wrongType"},
        {"laser with an empty scan_rate_hz", "Scan_init", 1,
         array([]() -> const mxArray* {
             // Only scan_rate_hz is spoiled, by a 0 x 0 array; the other fields are valid. The
             // field exists, which makes this a wrong type, whereas the rows added at the end of
             // the table leave a field out entirely.
             return mex_host::structure(
                 {{"scan_size", scalar(12)},
                  {"scan_rate_hz", mex_host::numeric(mxDOUBLE_CLASS, 0, 0)},
                  {"detection_angle_degrees", scalar(180)},
                  {"distance_no_detection_mm", scalar(4000)},
                  {"detection_margin", scalar(0)},
                  {"offset_mm", scalar(0)}});
         }),
         "tarnwick:wrongType"},

        // Integers out of reach and limits.
        {"size_pixels 0.9 (becomes 0)", "Map_init", 1, value(0.9), "tarnwick:outOfRange"},
        {"size_pixels 46341", "Map_init", 1, value(TARNWICK_MAX_MAP_PIXELS + 1), "tarnwick:outOfRange"},
        {"size_pixels NaN", "Map_init", 1, value(nan_value), "tarnwick:outOfRange"},
        {"size_pixels -Inf", "Map_init", 1, value(-inf_value), "tarnwick:outOfRange"},
        {"size_meters 0", "Map_init", 2, value(0), "tarnwick:outOfRange"},
        {"size_meters negative", "Map_init", 2, value(-1.6), "tarnwick:outOfRange"},
        {"size_meters Inf", "Map_init", 2, value(inf_value), "tarnwick:outOfRange"},
        {"size_meters NaN", "Map_init", 2, value(nan_value), "tarnwick:outOfRange"},
        {"quality 257", "Map_update", 4, value(TARNWICK_MAX_QUALITY + 1), "tarnwick:outOfRange", 0},
        {"quality -1", "Map_update", 4, value(-1), "tarnwick:outOfRange", 0},
        {"quality NaN", "Map_update", 4, value(nan_value), "tarnwick:outOfRange", 0},
        {"span -1", "Scan_init", 2, value(-1), "tarnwick:outOfRange"},
        {"span 2^31", "Scan_init", 2, value(2147483648.0), "tarnwick:outOfRange"},
        {"scan_size -1", "Scan_init", 1, laser_with([](LaserFields& f) { f.scan_size = -1; }),
         "tarnwick:outOfRange"},
        {"scan_size 3e9", "Scan_init", 1, laser_with([](LaserFields& f) { f.scan_size = 3e9; }),
         "tarnwick:outOfRange"},
        {"scan_size x span beyond 32 bits", "Scan_init", 1,
         laser_with([](LaserFields& f) { f.scan_size = 2147483647; }), "tarnwick:outOfRange"},
        {"scan_size x span leaving no room for 4 obstacles more", "Scan_init", 1,
         laser_with([](LaserFields& f) { f.scan_size = 2147483644; }), "tarnwick:outOfRange"},
        {"detection_margin -1", "Scan_init", 1,
         laser_with([](LaserFields& f) { f.detection_margin = -1; }), "tarnwick:outOfRange"},
        {"detection_margin at the 32-bit limit", "Scan_init", 1,
         laser_with([](LaserFields& f) { f.detection_margin = 2147483647; }), "tarnwick:outOfRange"},
        {"scan_rate_hz 0", "Scan_init", 1, laser_with([](LaserFields& f) { f.scan_rate_hz = 0; }),
         "tarnwick:outOfRange"},
        {"scan_rate_hz just below one degree per second", "Scan_init", 1,
         laser_with([](LaserFields& f) { f.scan_rate_hz = 0.99 / 360; }), "tarnwick:outOfRange"},
        {"scan_rate_hz reaching 2^31 degrees per second", "Scan_init", 1,
         laser_with([](LaserFields& f) { f.scan_rate_hz = 2147483648.0 / 360; }), "tarnwick:outOfRange"},
        {"scan_rate_hz NaN", "Scan_init", 1, laser_with([](LaserFields& f) { f.scan_rate_hz = nan_value; }),
         "tarnwick:outOfRange"},
        {"distance_no_detection_mm 2^31", "Scan_init", 1,
         laser_with([](LaserFields& f) { f.distance_no_detection_mm = 2147483648.0; }),
         "tarnwick:outOfRange"},
        {"distance_no_detection_mm NaN", "Scan_init", 1,
         laser_with([](LaserFields& f) { f.distance_no_detection_mm = nan_value; }),
         "tarnwick:outOfRange"},
        {"iteration_limit Inf", "rmhcPositionSearch", 7, value(inf_value), "tarnwick:outOfRange", 3},
        {"iteration_limit 2^31", "rmhcPositionSearch", 7, value(2147483648.0), "tarnwick:outOfRange", 3},

        // Sweep arrays.
        {"distances as doubles", "Scan_update", scan_update_distances,
         array([]() -> const mxArray* { return mex_host::doubles(std::vector<double>(12, 1000)); }),
         "tarnwick:wrongType", 0},
        {"distances as int64", "Scan_update", scan_update_distances,
         array([]() -> const mxArray* { return mex_host::numeric(mxINT64_CLASS, 1, 12); }),
         "tarnwick:wrongType", 0},
        {"11 distances for 12 beams", "Scan_update", scan_update_distances,
         array([]() -> const mxArray* { return mex_host::int32s(std::vector<int32_t>(11, 1000)); }),
         "tarnwick:arrayTooShort", 0},
        {"one velocity", "Scan_update", scan_update_velocities,
         array([]() -> const mxArray* { return mex_host::doubles({10}); }), "tarnwick:arrayTooShort", 0},
        {"velocities as int32", "Scan_update", scan_update_velocities,
         array([]() -> const mxArray* { return mex_host::int32s({10, 1}); }), "tarnwick:wrongType", 0},
        {"velocities as single", "Scan_update", scan_update_velocities,
         array([]() -> const mxArray* { return mex_host::numeric(mxSINGLE_CLASS, 1, 2); }),
         "tarnwick:wrongType", 0},

        // Handles.
        {"a scan handle for a map", "Map_disp", 1, [](const World& w) { return w.scan.scan; },
         "tarnwick:wrongHandleKind", 0},
        {"a randomizer handle for a map", "Map_get", 1, [](const World& w) { return w.randomizer; },
         "tarnwick:wrongHandleKind"},
        {"a map handle for a scan", "Map_update", 2, [](const World& w) { return w.map; },
         "tarnwick:wrongHandleKind", 0},
        {"a map handle for a scan to show", "Scan_disp", 1, [](const World& w) { return w.map; },
         "tarnwick:wrongHandleKind", 0},
        {"a map handle for a scan to update", "Scan_update", 1, [](const World& w) { return w.map; },
         "tarnwick:wrongHandleKind", 0},
        {"a made-up handle", "Map_disp", 1,
         [](const World&) -> const mxArray* { return mex_host::int64_scalar(123456789); },
         "tarnwick:unknownHandle", 0},
        {"a handle 8 bytes into a map", "Map_update", 1,
         [](const World& w) -> const mxArray* { return mex_host::int64_scalar(address_of(w.map) + 8); },
         "tarnwick:unknownHandle", 0},
        {"a map handle as a double", "Map_get", 1,
         [](const World& w) -> const mxArray* { return scalar(static_cast<double>(address_of(w.map))); },
         "tarnwick:invalidHandle"},
        {"a 1x2 int64 for a map", "Map_disp", 1,
         array([]() -> const mxArray* { return mex_host::numeric(mxINT64_CLASS, 1, 2); }),
         "tarnwick:invalidHandle", 0},
        {"text for a scan", "Map_update", 2, array([]() -> const mxArray* { return text("scan"); }),
         "tarnwick:invalidHandle", 0},
        {"a map handle for the randomizer", "rmhcPositionSearch", 8,
         [](const World& w) { return w.map; }, "tarnwick:wrongHandleKind", 3},
        {"a made-up randomizer", "rmhcPositionSearch", 8, value(987654321), "tarnwick:unknownHandle", 3},
        {"a NaN randomizer", "rmhcPositionSearch", 8, value(nan_value), "tarnwick:invalidHandle", 3},
        {"a randomizer beyond 64 bits", "rmhcPositionSearch", 8, value(1e19), "tarnwick:invalidHandle", 3},
        {"text for the randomizer", "rmhcPositionSearch", 8,
         array([]() -> const mxArray* { return text("r"); }), "tarnwick:invalidHandle", 3},
        {"an empty randomizer", "rmhcPositionSearch", 8,
         array([]() -> const mxArray* { return mex_host::numeric(mxINT64_CLASS, 0, 0); }),
         "tarnwick:invalidHandle", 3},
        {"a randomizer handle for the map", "rmhcPositionSearch", 2,
         [](const World& w) { return w.randomizer; }, "tarnwick:wrongHandleKind", 3},

        // Outputs beyond the command's.
        {"Map_init with two outputs", "Map_init", 0, nullptr, "tarnwick:tooManyOutputs", 2},
        {"Map_disp with an output", "Map_disp", 0, nullptr, "tarnwick:tooManyOutputs", 1},
        {"Map_update with an output", "Map_update", 0, nullptr, "tarnwick:tooManyOutputs", 1},
        {"Scan_init with one output too many", "Scan_init", 0, nullptr, "tarnwick:tooManyOutputs",
         TARNWICK_MACOS_VARIANT ? 3 : 2},
        {"search with four outputs", "rmhcPositionSearch", 0, nullptr, "tarnwick:tooManyOutputs", 4},
    };
#if TARNWICK_MACOS_VARIANT
    // This row and those up to the end of the block depend on a separate laser record or on a
    // search that reads its laser argument. The other variant has neither, so the same calls would
    // not give these errors there.
    calls.push_back({"a scan handle for the laser", "Scan_update", 2,
                     [](const World& w) { return w.scan.scan; }, "tarnwick:wrongHandleKind", 0});
    // The handle is valid and of the right kind, but its laser has 24 beams and the scan was made
    // for fewer. Only comparing the two records can reveal that, and it has to happen before any
    // point is written.
    calls.push_back({"a laser that sweeps more than the scan holds", "Scan_update", 2,
                     [](const World& w) { return w.wide.laser; }, "tarnwick:laserMismatch", 0});
    calls.push_back({"an empty search laser", "rmhcPositionSearch", 4,
                     array([]() -> const mxArray* { return mex_host::numeric(mxDOUBLE_CLASS, 0, 0); }),
                     "tarnwick:wrongType", 3});
    calls.push_back({"a search laser without offset_mm", "rmhcPositionSearch", 4,
                     array([]() { return laser_without("offset_mm"); }), "tarnwick:missingField", 3});
    calls.push_back({"a laser handle for the scan", "Scan_disp", 1,
                     [](const World& w) { return w.scan.laser; }, "tarnwick:wrongHandleKind", 0});
#endif
    // Adds one row for each laser field, so that no field can be left out silently and read as
    // some default. The lambda copies the pointer, which stays valid after the loop because it
    // refers to a string literal. The field name also serves as the row's label.
    for (const char* field : {"scan_size", "scan_rate_hz", "detection_angle_degrees",
                              "distance_no_detection_mm", "detection_margin", "offset_mm"}) {
        calls.push_back({field, "Scan_init", 1,
                         [field](const World&) { return laser_without(field); },
                         "tarnwick:missingField"});
    }
    return calls;
}

TEST_F(Gateway, RejectedCallsRaiseTheirErrorAndChangeNoRecord) {
    // One World serves all rows. That works because no rejected call may change it, and the
    // comparison in each row would report the first one that does.
    const World world;
    for (const BadCall& bad : bad_calls()) {
        SCOPED_TRACE(bad.what);
        // Begins with a fresh, valid set for every row, so the replacement of one row can't affect
        // the next.
        Arguments arguments = world.arguments(bad.command);
        if (bad.argument > 0) {
            if (bad.replacement) {
                arguments[bad.argument - 1] = bad.replacement(world);
            } else {
                // Keeps the arguments before the one left out. For Map_update without
                // hole_width_mm, argument 5, the list is cut to 4 entries.
                arguments.resize(bad.argument - 1);
            }
        }
        // Taken after the arguments are complete and right before the call, so any difference
        // found later comes from the call itself.
        const World::State before = world.state();
        std::string message;
        EXPECT_EQ(error_of(bad.nlhs, bad.command, arguments, &message), bad.identifier);
        // The command's name must open the message, followed by a colon and a blank. Below, the
        // number of the spoiled argument must also occur, except in the rows about outputs, which
        // blame no argument.
        EXPECT_EQ(message.rfind(std::string(bad.command) + ": ", 0), 0u) << message;
        if (bad.argument > 0) {
            EXPECT_NE(message.find("argument " + std::to_string(bad.argument)), std::string::npos)
                << message;
        }
        EXPECT_TRUE(world.state() == before) << "a rejected call changed a record";
        // Whatever the gateway allocated during the call must be freed although it ended in an
        // error. The blocks that remain may only be the persistent ones that hold the records.
        EXPECT_EQ(mex_host::live_blocks(), mex_host::persistent_blocks());
    }
}

TEST_F(Gateway, EveryValidCallOfTheRejectionTableSucceeds) {
    // The table above is only meaningful if its unaltered calls are accepted.
    const World world;
    for (const char* name : {"Map_init", "Map_disp", "Map_update", "Map_get", "Scan_init", "Scan_disp",
                             "Scan_update", "Randomizer_init", "rmhcPositionSearch"}) {
        SCOPED_TRACE(name);
        // An empty identifier means that no error was raised. No outputs are requested, since some
        // of these commands have none and would reject the call for that reason alone.
        EXPECT_EQ(error_of(0, name, world.arguments(name)), "");
    }
}

}  // namespace
