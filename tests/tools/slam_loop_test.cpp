// The loop: its prediction from odometry, the velocities it hands the
// scan update, its settings checks, the first sweep at the start pose,
// determinism, and the map sized from the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <stdexcept>
#include <vector>

#include "core/exact_math.h"
#include "sim/simulator.h"
#include "io/trajectory_csv.h"
#include "slam/slam_loop.h"
#include "slam/thread_setting.h"
#include "sim/world.h"
#include "tests/support/simulated_log.h"

namespace tarnwick {
namespace {

using tarnwick::exact::radians;

// Two functions are checked as a pair. odometry_step turns two odometry poses into forward, left
// and turn as seen from the first pose, and predict_pose lays that increment on the estimate along
// the estimate's own heading. The odometry's frame and the map's frame therefore need not agree.
TEST(Prediction, AppliesTheOdometryIncrementInTheRobotsOwnFrame) {
    // In the first row odometry moves 100 mm along +y while facing 90 degrees, which is 100 mm
    // forward, so an estimate facing 0 degrees moves to x 1100. In the second row 50 mm to the
    // left, laid on a heading of 180, becomes -50 in y. The expected heading there is 210, not
    // -150: the prediction adds the turn without wrapping the sum.
    const struct {
        const char* what;
        Position estimate, from, to, expected;
    } cases[] = {
        {"straight ahead, odometry facing +y", {1000, 1000, 0}, {0, 0, 90}, {0, 100, 90}, {1100, 1000, 0}},
        {"sideways and a turn", {0, 0, 180}, {0, 0, 0}, {0, 50, 30}, {0, -50, 210}},
        {"backwards", {500, 500, 90}, {10, 10, 45}, {10 - 70.71067811865476, 10 - 70.71067811865476, 45},
         {500, 400, 90}},
        {"a turn across +-180", {0, 0, 0}, {5, 5, 179}, {5, 5, -179}, {0, 0, 2}},
        {"a turn across 0 the other way", {0, 0, 10}, {0, 0, 1}, {0, 0, 359}, {0, 0, 8}},
    };
    // In the two rows that cross a wrap only the turn matters. From 179 to -179 must count as +2
    // degrees rather than -358, and from 1 to 359 as -2, which takes an estimate at 10 to 8.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Position p = predict_pose(c.estimate, odometry_step(c.from, c.to));
        EXPECT_NEAR(p.x_mm, c.expected.x_mm, 1e-9);
        EXPECT_NEAR(p.y_mm, c.expected.y_mm, 1e-9);
        // The tolerance is tight enough that a heading wrong by a whole turn fails too, since the
        // values are compared as plain numbers and not as angles.
        EXPECT_NEAR(p.theta_degrees, c.expected.theta_degrees, 1e-12);
    }
}

// The increment must depend only on how the two poses lie relative to each other, so turning both
// by the same angle may change nothing beyond rounding.
TEST(Prediction, HeadingDriftOfTheOdometryDoesNotBendIt) {
    // The same motion seen by odometry whose frame has drifted by any angle
    // gives the same increment.
    const Position from{1200, -300, 20}, to{1300, -250, 35};
    const OdometryStep reference = odometry_step(from, to);
    // The angles cover both signs and a drift of more than a full turn: at 400 the headings become
    // 420 and 435, and the turn between them must still come out as 15 degrees.
    for (const double drift : {-170.0, -33.0, 0.5, 90.0, 400.0}) {
        SCOPED_TRACE(drift);
        const double c = std::cos(radians(drift)), s = std::sin(radians(drift));
        // Turns a pose about the odometry frame's origin, position and heading together. The
        // heading is left unwrapped on purpose of the check: odometry_step has to cope with
        // headings outside one turn.
        auto turned = [&](const Position& p) {
            return Position{c * p.x_mm - s * p.y_mm, s * p.x_mm + c * p.y_mm, p.theta_degrees + drift};
        };
        const OdometryStep step = odometry_step(turned(from), turned(to));
        EXPECT_NEAR(step.forward_mm, reference.forward_mm, 1e-9);
        EXPECT_NEAR(step.left_mm, reference.left_mm, 1e-9);
        EXPECT_NEAR(step.turn_degrees, reference.turn_degrees, 1e-9);
    }
}

// The left part of the increment must not enter the speed. 50 mm forward in 0.25 s is exactly 200
// mm/s, whereas the length of the whole step, with its 3 mm to the left, would give about 200.4.
// The turn rate keeps its sign: -4 degrees in 0.25 s is -16 degrees per second.
TEST(Velocities, FromTheLogElseFromTheIncrementOverTime) {
    const OdometryStep step{50.0, 3.0, -4.0};
    Sweep plain;
    Velocities v = sweep_velocities(plain, step, 0.25);
    EXPECT_EQ(v.speed_mm_per_s, 200.0);
    EXPECT_EQ(v.turn_rate_degrees_per_s, -16.0);
    // Dividing by this interval would give an infinite speed, and that would go on into the scan's
    // motion correction.
    v = sweep_velocities(plain, step, 0.0);  // no time passed: no motion
    EXPECT_EQ(v.speed_mm_per_s, 0.0);
    EXPECT_EQ(v.turn_rate_degrees_per_s, 0.0);
    // The same step and interval as above would give 200 and -16, so reading back 300 and 5 shows
    // that the recorded values take precedence over the derived ones.
    Sweep recorded;
    recorded.speed_mm_per_s = 300.0;
    recorded.turn_rate_degrees_per_s = 5.0;
    v = sweep_velocities(recorded, step, 0.25);
    EXPECT_EQ(v.speed_mm_per_s, 300.0);
    EXPECT_EQ(v.turn_rate_degrees_per_s, 5.0);
}

// The 360 beams match the 360 distances that the hand-made logs below give each sweep, and the
// 10000 mm is the reach that the map sizing test adds around the route. Change either one and
// those tests must follow.
Laser simulated_laser() { return Laser{360, 10.0, 270.0, 10000.0, 0, 150.0}; }

// Every row spoils one value of settings that are otherwise accepted, so a throw can be put down
// to that value. The rows with NAN matter on their own: a comparison with NaN is false, so a check
// written only as "less than zero" would let it through.
TEST(SlamSettings, RejectsWhatTheCoreCannotWorkWith) {
    const struct {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing. Each takes both
        // objects, so that rows changing the laser fit the same table as rows changing the
        // settings.
        void (*change)(SlamSettings&, Laser&);
    } cases[] = {
        {"map of 0 pixels", [](SlamSettings& s, Laser&) { s.map_size_pixels = 0; }},
        {"map too large", [](SlamSettings& s, Laser&) { s.map_size_pixels = TARNWICK_MAX_MAP_PIXELS + 1; }},
        {"map of 0 m", [](SlamSettings& s, Laser&) { s.map_size_meters = 0.0; }},
        {"quality above 256", [](SlamSettings& s, Laser&) { s.quality = TARNWICK_MAX_QUALITY + 1; }},
        {"hole under three pixels", [](SlamSettings& s, Laser&) { s.hole_width_mm = 119.0; }},
        {"negative deviation", [](SlamSettings& s, Laser&) { s.deviation_xy_mm = -1.0; }},
        {"span 0", [](SlamSettings& s, Laser&) { s.span = 0; }},
        {"no-echo distance 0", [](SlamSettings&, Laser& l) { l.distance_no_detection_mm = 0.0; }},
        {"no-echo distance beyond 32 bits", [](SlamSettings&, Laser& l) { l.distance_no_detection_mm = 3e9; }},
        {"start not finite", [](SlamSettings& s, Laser&) { s.start_x_mm = NAN; }},
        {"negative sub-pixel levels", [](SlamSettings& s, Laser&) { s.subpixel_levels = -1; }},
        {"sub-pixel reach not finite", [](SlamSettings& s, Laser&) { s.subpixel_reach_pixels = NAN; }},
        {"negative sub-pixel turn", [](SlamSettings& s, Laser&) { s.subpixel_reach_degrees = -0.5; }},
        {"negative trust blocks", [](SlamSettings& s, Laser&) { s.odometry_trust_blocks = -1; }},
        {"trust blocks of 0 sweeps", [](SlamSettings& s, Laser&) { s.odometry_trust_sweeps = 0; }},
        {"trust turn factor not finite", [](SlamSettings& s, Laser&) { s.odometry_trust_turn_factor = NAN; }},
        {"negative trust turn floor", [](SlamSettings& s, Laser&) { s.odometry_trust_turn_floor_degrees = -1.0; }},
        {"negative trust prior factor", [](SlamSettings& s, Laser&) { s.odometry_trust_prior_factor = -2.0; }},
        {"trust prior floor infinite", [](SlamSettings& s, Laser&) { s.odometry_trust_prior_floor_degrees = INFINITY; }},
        {"negative trust widening per turn", [](SlamSettings& s, Laser&) { s.odometry_trust_prior_per_turn = -0.1; }},
        {"negative loose unit", [](SlamSettings& s, Laser&) { s.odometry_trust_loose_degrees = -1.0; }},
        {"negative odometry burst", [](SlamSettings& s, Laser&) { s.odometry_burst_degrees = -1.0; }},
        {"negative along factor", [](SlamSettings& s, Laser&) { s.odometry_trust_along_factor = -1.0; }},
        {"infinite along floor", [](SlamSettings& s, Laser&) { s.odometry_trust_along_floor_pixels = INFINITY; }},
        {"negative local ICP sweeps", [](SlamSettings& s, Laser&) { s.local_icp_sweeps = -1; }},
        {"local ICP sweeps beyond 1000", [](SlamSettings& s, Laser&) { s.local_icp_sweeps = 1001; }},
        {"negative local ICP spacing", [](SlamSettings& s, Laser&) { s.local_icp_spacing_mm = -1.0; }},
        {"local ICP spacing turn not finite", [](SlamSettings& s, Laser&) { s.local_icp_spacing_degrees = NAN; }},
        {"negative local ICP hold", [](SlamSettings& s, Laser&) { s.local_icp_hold = -1.0; }},
        {"local ICP score tolerance infinite", [](SlamSettings& s, Laser&) { s.local_icp_score_tolerance = INFINITY; }},
        {"negative weak-direction probe", [](SlamSettings& s, Laser&) { s.weak_probe_mm = -1.0; }},
        {"weak-direction ratio above 1", [](SlamSettings& s, Laser&) { s.weak_max_ratio = 1.5; }},
        {"weak-direction weight not finite", [](SlamSettings& s, Laser&) { s.weak_weight = NAN; }},
    };
    Laser laser = simulated_laser();
    SlamSettings settings;
    // The untouched defaults have to pass first; otherwise the throws below would prove nothing.
    EXPECT_NO_THROW(check_settings(settings, laser));
    // Together with the 119 mm row this pins the limit from both sides: exactly three pixels is
    // accepted, one millimetre less is not.
    settings.hole_width_mm = 120.0;  // three pixels of 40 mm
    EXPECT_NO_THROW(check_settings(settings, laser));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Settings and laser are made afresh for each row, so one row's bad value cannot cause the
        // next row's throw.
        SlamSettings s;
        Laser l = simulated_laser();
        c.change(s, l);
        EXPECT_THROW(check_settings(s, l), std::invalid_argument);
    }
}

// A short simulated drive down the built-in corridor, heading east.
SweepLog corridor_log(std::vector<TimedPose>* truth = nullptr) {
    SimulatorSettings settings;
    settings.log_every = 4;
    // The drive is 2.5 m along y = 7000, from x = 8500 to 11000. Its single straight leg keeps the
    // heading near 0, which lets the tests compare map and world coordinates without rotating
    // them.
    const Simulation sim = simulate(World::built_in(), {{8500, 7000}, {11000, 7000}}, settings);
    if (truth != nullptr) *truth = sim.truth;
    return tarnwick_test::sweep_log_of(sim);
}

std::vector<Position> run(const SweepLog& log, const SlamSettings& settings, std::vector<uint16_t>* pixels = nullptr) {
    // A new loop for each call, so two runs share no map, pose or random state and can be compared
    // bit for bit.
    SlamLoop loop(log.laser, settings);
    std::vector<Position> poses;
    // Sweeps must go in log order, as each prediction builds on the odometry increment since the
    // sweep before.
    for (const Sweep& sweep : log.sweeps) poses.push_back(loop.step(sweep));
    if (pixels != nullptr) {
        const Map& map = loop.map();
        // The pixels are copied out because the map belongs to the loop, which is destroyed when
        // this function returns.
        pixels->assign(map.pixels, map.pixels + static_cast<size_t>(map.size_pixels) * map.size_pixels);
    }
    return poses;
}

TEST(SlamLoop, IntegratesTheFirstSweepAtTheStartWithoutASearch) {
    const SweepLog log = corridor_log();
    SweepLog first = log;
    first.sweeps.resize(1);
    SlamSettings settings;
    SlamLoop loop(log.laser, settings);
    // The poses are compared exactly below, without a tolerance: a search by random steps could
    // have moved the pose by a fraction of a millimetre, and that would show here.
    const Position pose = loop.step(first.sweeps[0]);
    EXPECT_EQ(pose.x_mm, 16000.0);  // the centre of 32 m
    EXPECT_EQ(pose.y_mm, 16000.0);
    EXPECT_EQ(pose.theta_degrees, 0.0);
    EXPECT_TRUE(loop.on_map(pose));
    EXPECT_GT(loop.points(), 300);
    const Map& map = loop.map();
    int changed = 0;
    // Counts the pixels that drawing the sweep has changed from the unexplored value. The first
    // sweep has to be drawn even though it is not searched for, since the second one needs
    // something to match against.
    for (int32_t i = 0; i < map.size_pixels * map.size_pixels; ++i) changed += map.pixels[i] != UNEXPLORED_VALUE;
    EXPECT_GT(changed, 1000);
    // Only x and the heading are given and y stays unset. The checks below then show that each
    // missing coordinate falls back to the centre by itself: x 1000, y 16000.
    settings.start_x_mm = 1000.0;
    settings.start_theta_degrees = 30.0;
    SlamLoop elsewhere(log.laser, settings);
    const Position moved = elsewhere.step(first.sweeps[0]);
    EXPECT_EQ(moved.x_mm, 1000.0);
    EXPECT_EQ(moved.y_mm, 16000.0);
    EXPECT_EQ(moved.theta_degrees, 30.0);
    // 30 mm outside the edge is less than one 40 mm pixel. Divided and cut off towards zero, -0.75
    // would become pixel 0 and count as on the map, so this point catches a check made on
    // truncated pixel numbers.
    EXPECT_FALSE(elsewhere.on_map(Position{-30.0, 500.0, 0.0}));
}

TEST(SlamLoop, TracksTheDriveAndRepeatsItBitForBit) {
    std::vector<TimedPose> truth;
    const SweepLog log = corridor_log(&truth);
    std::vector<uint16_t> map_a, map_b;
    // Both runs use the default settings and so the same seed. The maps are compared as well as
    // the poses, because a difference in drawing might not reach a pose within so short a drive.
    const auto a = run(log, SlamSettings{}, &map_a);
    const auto b = run(log, SlamSettings{}, &map_b);
    ASSERT_EQ(a.size(), log.sweeps.size());
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].x_mm, b[i].x_mm) << i;
        ASSERT_EQ(a[i].y_mm, b[i].y_mm) << i;
        ASSERT_EQ(a[i].theta_degrees, b[i].theta_degrees) << i;
    }
    EXPECT_EQ(map_a, map_b);
    // The map's frame and the world's share their axes here: the drive
    // starts heading east (0 degrees) in both.
    ASSERT_NEAR(truth.front().pose.theta_degrees, 0.0, 1e-9);
    // The drive has to be long enough for the next checks to mean something: an estimate that
    // stayed at its start would miss the 60 mm bound by about two metres.
    EXPECT_GT(truth.back().pose.x_mm - truth.front().pose.x_mm, 2000.0);
    // Only displacements are compared, as the map's start is its centre at 16000 while the world's
    // drive begins near 8500.
    EXPECT_NEAR(a.back().x_mm - a.front().x_mm, truth.back().pose.x_mm - truth.front().pose.x_mm, 60.0);
    EXPECT_NEAR(a.back().y_mm - a.front().y_mm, truth.back().pose.y_mm - truth.front().pose.y_mm, 60.0);
    EXPECT_NEAR(a.back().theta_degrees, truth.back().pose.theta_degrees, 1.0);
    // A different seed must end elsewhere. Otherwise the bitwise match above would also hold for a
    // loop that ignored its seed or did no random search.
    SlamSettings other_seed;
    other_seed.seed = 7;
    EXPECT_NE(run(log, other_seed).back().x_mm, a.back().x_mm);
}

// The thread count changes nothing: the same poses, bit for bit, and the
// same map on one, two and many threads.
TEST(SlamLoop, TheThreadCountChangesNoBit) {
    const SweepLog log = corridor_log();
    // With and without the local ICP after the search.
    for (const int32_t icp_sweeps : {0, 8}) {
        SCOPED_TRACE("local ICP sweeps " + std::to_string(icp_sweeps));
        SlamSettings one;
        one.threads = 1;
        one.local_icp_sweeps = icp_sweeps;
        std::vector<uint16_t> map_one;
        // The run on one thread is the reference that every other thread count is held against,
        // once for each local ICP setting.
        const auto poses_one = run(log, one, &map_one);
        for (const int32_t threads : {2, 5, 16}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            // Copied from the reference's settings, so the thread count is the only difference
            // between the two runs.
            SlamSettings settings = one;
            settings.threads = threads;
            // Confirms that the requested count is really in use, even where the machine has fewer
            // hardware threads. If it were quietly reduced to one, the comparison below would pass
            // without testing anything.
            EXPECT_EQ(SlamLoop(log.laser, settings).thread_count(), threads);
            std::vector<uint16_t> map;
            const auto poses = run(log, settings, &map);
            ASSERT_EQ(poses.size(), poses_one.size());
            for (size_t i = 0; i < poses.size(); ++i) {
                // Comparing bytes is stricter than comparing values, as it also tells -0.0 from
                // 0.0.
                ASSERT_EQ(std::memcmp(&poses[i], &poses_one[i], sizeof(Position)), 0) << "sweep " << i;
            }
            EXPECT_EQ(map, map_one);
        }
    }
}

// The local ICP after the search: on a slow drive through the built-in
// floor (slow, so that a sweep is hardly warped by the motion over it) it
// refines most sweeps, each flagged and counted, and brings the poses
// nearer the truth than the map's search alone; with 0 sweeps nothing is
// refined.
TEST(SlamLoop, TheLocalIcpRefinesSweepsTowardTheTruth) {
    SimulatorSettings slow;
    slow.speed_mm_per_s = 150.0;
    slow.turn_rate_degrees_per_s = 15.0;
    const Simulation sim = simulate(World::built_in(), built_in_path(), slow);
    const SweepLog log = tarnwick_test::sweep_log_of(sim);
    const std::vector<TimedPose>& truth = sim.truth;
    // The mean distance of the poses from the truth, both taken relative to
    // the first sweep (the map's frame shares the world's axes here).
    auto mean_error_mm = [&](const SlamSettings& settings, SweepCounts* counts) {
        // Each call builds its own loop over the same log, so the two errors differ only through
        // the settings passed in.
        SlamLoop loop(log.laser, settings);
        double sum = 0.0;
        int64_t flagged = 0;
        Position first{};
        for (size_t i = 0; i < log.sweeps.size(); ++i) {
            const Position p = loop.step(log.sweeps[i]);
            if (i == 0) first = p;
            // The result describes the latest step only, so it is read before the next sweep goes
            // in. The flag adds 1 for a refined sweep and 0 otherwise.
            flagged += loop.last_result().refined;
            const double dx = (p.x_mm - first.x_mm) - (truth[i].pose.x_mm - truth[0].pose.x_mm);
            const double dy = (p.y_mm - first.y_mm) - (truth[i].pose.y_mm - truth[0].pose.y_mm);
            sum += std::hypot(dx, dy);
        }
        *counts = loop.counts();
        // This has to be an EXPECT: the ASSERT macros return without a value, which a lambda
        // returning a double does not allow.
        EXPECT_EQ(flagged, counts->refined);
        return sum / static_cast<double>(log.sweeps.size());
    };
    SlamSettings off;
    off.local_icp_sweeps = 0;
    SlamSettings on;
    // Both the number of sweeps and the spacing are set here, so the outcome does not hinge on the
    // defaults for them.
    on.local_icp_sweeps = 8;
    on.local_icp_spacing_mm = 200.0;
    SweepCounts counts_off, counts_on;
    const double error_off = mean_error_mm(off, &counts_off);
    const double error_on = mean_error_mm(on, &counts_on);
    EXPECT_EQ(counts_off.refined, 0);
    EXPECT_GT(counts_on.refined, static_cast<int64_t>(log.sweeps.size() / 2));
    // The check is relative, the same log with and without refinement, so it needs no fixed bound
    // in millimetres that would depend on the simulator's noise.
    EXPECT_LT(error_on, error_off) << "off " << error_off << " mm, on " << error_on << " mm";
}

// An explicit count wins; else the environment's whole number of 1 or more;
// anything else there leaves every hardware thread.
TEST(ThreadSetting, RequestThenEnvironmentThenHardware) {
    // Asked for at run time, so that the rows falling back to it hold on any machine.
    const int32_t hardware = tarnwick_hardware_threads();
    struct Case {
        int32_t requested;
        const char* environment;
        int32_t expected;
    };
    // A value that is a number but too large is cut to 1024, as "5000" is, while one too long for
    // a 64-bit integer counts as no number and falls back to the hardware. "4x" is refused as a
    // whole rather than read as 4. A request of -3 counts as no request, so the environment's 2 is
    // taken.
    const Case cases[] = {
        {3, "7", 3},        {1, nullptr, 1},     {0, "7", 7},          {0, "1", 1},
        {0, nullptr, hardware}, {0, "", hardware}, {0, "0", hardware}, {0, "-2", hardware},
        {0, "4x", hardware}, {0, "many", hardware}, {0, "99999999999999999999", hardware},
        {0, "5000", 1024},  {-3, "2", 2},
    };
    for (const Case& c : cases) {
        // The environment's text is passed in as an argument, so the test need not change the
        // process's own variables. A null pointer means the variable is unset, and it is replaced
        // in the message because streaming a null string is not allowed.
        EXPECT_EQ(resolve_thread_count(c.requested, c.environment), c.expected)
            << c.requested << " with " << (c.environment ? c.environment : "(unset)");
    }
}

TEST(SlamLoop, AutoSizeMakesRoomForTheOdometryAndTheLaser) {
    SweepLog log;
    log.laser = simulated_laser();
    for (int i = 0; i <= 40; ++i) {
        Sweep sweep;
        sweep.timestamp_s = i;
        sweep.odometry = Position{1000.0 * i, -500.0 * i, 0.0};  // 40 m east, 20 m south
        sweep.distances_mm.assign(360, 0);
        log.sweeps.push_back(sweep);
    }
    SlamSettings settings;
    // A start 5 mm from the edge would send the route's 20 m or 40 m legs off a map sized around
    // its centre, so the sizing has to clear it.
    settings.start_x_mm = 5.0;
    const SlamSettings sized = auto_sized(log, settings);
    EXPECT_FALSE(sized.start_x_mm.has_value());
    // The resolution stays 40 mm a pixel.
    EXPECT_DOUBLE_EQ((sized.map_size_meters * 1000.0) / sized.map_size_pixels, 40.0);
    // With the start at the centre, the longest excursion in one direction decides the half side:
    // 40 m east, not 20 m south. With the margin and the reach that is 48000 + 10000 = 58000 mm,
    // at most 59040 with the slack allowed, or 2900 to 2952 pixels of 40 mm across.
    const double half_mm = (sized.map_size_meters * 1000.0) / 2.0;
    EXPECT_GE(half_mm, 40000.0 * 1.2 + 10000.0);  // the extent with its margin and the laser's reach
    EXPECT_LE(half_mm, 40000.0 * 1.2 + 10000.0 + 1000.0 + 40.0);
    SlamLoop loop(log.laser, sized);
    const Position start = start_pose(sized);
    for (const Sweep& sweep : log.sweeps) {
        // Each pose is predicted straight from the first sweep's odometry rather than step by
        // step, so no rounding builds up along the route.
        const Position p = predict_pose(start, odometry_step(log.sweeps.front().odometry, sweep.odometry));
        EXPECT_TRUE(loop.on_map(p));
    }
}

// A log whose odometry runs east_m east and north_m north, one sweep a metre.
SweepLog straight_log(double east_m, double north_m) {
    SweepLog log;
    log.laser = simulated_laser();
    // The longer side sets the number of steps, so a sweep comes every metre along that axis only:
    // 40 by 20 gives 41 sweeps, each 1000 mm east and 500 mm north of the last. At least one side
    // must be a metre or more, as the positions are divided by this number.
    const int steps = static_cast<int>(std::max(east_m, north_m));
    for (int i = 0; i <= steps; ++i) {
        Sweep sweep;
        sweep.timestamp_s = i;
        sweep.odometry = Position{(1000.0 * east_m * i) / steps, (1000.0 * north_m * i) / steps, 0.0};
        sweep.distances_mm.assign(360, 0);
        log.sweeps.push_back(sweep);
    }
    return log;
}

TEST(SlamLoop, ExploredSizeKeepsItsResolutionUnderThePixelBoundAndCoarsensAbove) {
    // The 2800 bound is telling: centred sizing needs at least 2900 pixels for a route of 40 m by
    // 20 m, so this row passes only if the explored size is smaller than that.
    const struct {
        const char* what;
        double east_m, north_m;
        int32_t max_pixels;
        bool coarser;
    } cases[] = {
        {"a building", 40, 20, 4000, false},
        {"a building, a bound above its map", 40, 20, 2800, false},
        {"a hospital site", 400, 190, 4000, true},
        {"a city block, coarser than the hole width allows", 1500, 200, 4000, true},
        {"a building under a tight bound", 40, 20, 500, true},
    };
    for (const auto& c : cases) {
        const SweepLog log = straight_log(c.east_m, c.north_m);
        SlamSettings settings;
        settings.max_map_pixels = c.max_pixels;
        const SlamSettings sized = explored_sized(log, settings);
        SlamSettings unbounded = settings;
        // 46340 is the largest side whose square still fits a signed 32-bit integer. Sizing under
        // it gives the map the log asks for before the row's own bound takes effect.
        unbounded.max_map_pixels = 46340;
        const SlamSettings reference = explored_sized(log, unbounded);
        const double mm_per_pixel = (sized.map_size_meters * 1000.0) / sized.map_size_pixels;
        EXPECT_LE(sized.map_size_pixels, c.max_pixels) << c.what;
        if (c.coarser) {
            EXPECT_GT(reference.map_size_pixels, c.max_pixels) << c.what;
            // The route alone sets a floor on the pixel size: 400 m in 4000 pixels needs at least
            // 100 mm each, 1500 m needs 375 mm, and 40 m in 500 pixels needs 80 mm.
            EXPECT_GT(mm_per_pixel, 40.0) << c.what;
            // Rounding up to whole millimetres must not overshoot. For a side of 100 m and a bound
            // of 500 pixels, 200 mm fits exactly while 199 mm would need 502.5 pixels, so 200 is
            // the answer wanted.
            EXPECT_DOUBLE_EQ(mm_per_pixel, std::round(mm_per_pixel)) << c.what << ": whole millimetres";
            // The finest such resolution: a millimetre less would not fit.
            EXPECT_GT(reference.map_size_meters * 1000.0 / (mm_per_pixel - 1.0), c.max_pixels - 1.0) << c.what;
        } else {
            // A bound that is not reached must leave no trace, so size and start are compared
            // exactly with the reference.
            EXPECT_EQ(sized.map_size_pixels, reference.map_size_pixels) << c.what;
            EXPECT_EQ(sized.map_size_meters, reference.map_size_meters) << c.what;
            EXPECT_EQ(*sized.start_x_mm, *reference.start_x_mm) << c.what;
            EXPECT_EQ(*sized.start_y_mm, *reference.start_y_mm) << c.what;
        }
        // Obstacles at least three pixels wide, so the loop accepts the map.
        EXPECT_GE(sized.hole_width_mm, std::max(settings.hole_width_mm, 3.0 * mm_per_pixel)) << c.what;
        // Building the loop is a check in itself. At 375 mm a pixel or more, the city block needs
        // a hole width of at least 1125 mm, and the settings would be refused if the width had not
        // grown with the pixels.
        SlamLoop loop(log.laser, sized);
        const Position start = start_pose(sized);
        // The start need not be the centre here, so the whole route is walked to show that the
        // chosen start keeps both of its ends on the map.
        for (const Sweep& sweep : log.sweeps) {
            const Position p = predict_pose(start, odometry_step(log.sweeps.front().odometry, sweep.odometry));
            EXPECT_TRUE(loop.on_map(p)) << c.what;
        }
    }
}

}  // namespace
}  // namespace tarnwick
