// Localisation on a fixed map: the simulator's robot maps the built-in
// world once, the map goes through its PGM/YAML files, and a second drive
// (another seed, another way round) is localised on it from a known start,
// from an unknown start, and across a kidnap in the middle of the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/exact_math.h"
#include "core/layout_calls.h"
#include "io/angles.h"
#include "io/map_files.h"
#include "io/map_reader.h"
#include "sim/simulator.h"
#include "sim/world.h"
#include "slam/free_space_check.h"
#include "slam/localizer.h"
#include "slam/slam_loop.h"
#include "tests/support/simulated_log.h"

namespace tarnwick {
namespace {

// The simulated world's frame sits at this place of the map's frame.
constexpr double kShiftX = 6000.0;
constexpr double kShiftY = 9000.0;

struct Drive {
    SweepLog log;
    std::vector<TimedPose> truth;  // laser poses, world frame
};

Drive simulated(const std::vector<Waypoint>& path, uint64_t seed) {
    SimulatorSettings settings;
    settings.seed = seed;
    settings.log_every = 4;
    const Simulation sim = simulate(World::built_in(), path, settings);
    Drive drive;
    drive.truth = sim.truth;
    drive.log = tarnwick_test::sweep_log_of(sim);
    return drive;
}

// Along a corridor whose walls are all the laser sees, the match cannot
// tell a few pixels forward from back: the poses may slide by that much.
constexpr double kToleranceMm = 300.0;

Position on_map(const Position& world) { return {world.x_mm + kShiftX, world.y_mm + kShiftY, world.theta_degrees}; }

// The built-in world mapped by one drive, written as map.pgm and map.yaml
// and read back: the map every test localises on.
class LocalizerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Mapped at the true poses, so that the map is as right as the
        // simulator's world and every error below is the localisation's.
        const Drive mapping = simulated(built_in_path(), 1);
        laser_ = mapping.log.laser;
        const SlamSettings settings;
        Map built{};
        map_init(&built, settings.map_size_pixels, settings.map_size_meters);
        Scan scan{};
        init_scan(&scan, laser_, settings.span);
        const Sweep* previous = nullptr;
        for (size_t i = 0; i < mapping.log.sweeps.size(); ++i) {
            const Sweep& sweep = mapping.log.sweeps[i];
            const OdometryStep step =
                previous ? odometry_step(previous->odometry, sweep.odometry) : OdometryStep{0.0, 0.0, 0.0};
            const Velocities v =
                sweep_velocities(sweep, step, previous ? sweep.timestamp_s - previous->timestamp_s : 0.0);
            update_scan(&scan, laser_, sweep.distances_mm.data(), settings.hole_width_mm, v.speed_mm_per_s,
                        v.turn_rate_degrees_per_s);
            map_update(&built, &scan, on_map(mapping.truth[i].pose), settings.quality, settings.hole_width_mm);
            previous = &sweep;
        }
        scan_free(&scan);
        const std::string folder =
            ::testing::TempDir() + "tarnwick_localizer_map_" + std::to_string(::getpid());
        std::filesystem::create_directories(folder);
        write_map_files(folder, built);
        map_free(&built);
        map_ = std::make_unique<StoredMap>(folder + "/map.yaml");
        std::filesystem::remove_all(folder);
    }
    static void TearDownTestSuite() { map_.reset(); }

    static const Map& map() { return map_->map(); }

    // Every pose from sweep `from` on lies near the truth.
    static void expect_on_truth(const std::vector<LocalizedSweep>& results, const std::vector<TimedPose>& truth,
                                size_t from, double tolerance_mm, double tolerance_degrees) {
        ASSERT_EQ(results.size(), truth.size());
        double sum_mm = 0.0;
        for (size_t i = from; i < results.size(); ++i) {
            const Position expected = on_map(truth[i].pose);
            const double off_mm = std::hypot(results[i].pose.x_mm - expected.x_mm, results[i].pose.y_mm - expected.y_mm);
            const double turn = std::fabs(wrap_degrees(results[i].pose.theta_degrees - expected.theta_degrees));
            ASSERT_LT(off_mm, tolerance_mm) << "sweep " << i;
            ASSERT_LT(turn, tolerance_degrees) << "sweep " << i;
            sum_mm += off_mm;
        }
        // On average far better than the bound.
        EXPECT_LT(sum_mm / static_cast<double>(results.size() - from), tolerance_mm / 3.0);
    }

    static std::vector<LocalizedSweep> localize(Localizer& localizer, const SweepLog& log) {
        std::vector<LocalizedSweep> results;
        for (const Sweep& sweep : log.sweeps) results.push_back(localizer.step(sweep));
        return results;
    }

    static std::unique_ptr<StoredMap> map_;
    static Laser laser_;
};

std::unique_ptr<StoredMap> LocalizerTest::map_;
Laser LocalizerTest::laser_{};

// The second drive: the tour's rooms in another order, from the upper left.
std::vector<Waypoint> second_path() {
    return {{5000, 7000}, {5000, 9000}, {4300, 9800}, {5000, 12200}, {9000, 11000}, {12000, 11000},
            {16000, 11000}, {15000, 9000}, {15000, 7000}, {9800, 7000}, {10000, 5000}, {10500, 3000}};
}

TEST_F(LocalizerTest, AKnownStartIsFollowedAlongTheWholeDrive) {
    const Drive drive = simulated(second_path(), 2);
    Localizer localizer(map(), drive.log.laser, LocalizerSettings{});
    // A start a little off, as a user would give it.
    Position start = on_map(drive.truth.front().pose);
    start.x_mm += 80.0;
    start.y_mm -= 60.0;
    start.theta_degrees += 2.0;
    localizer.start_at(start);
    const std::vector<LocalizedSweep> results = localize(localizer, drive.log);
    expect_on_truth(results, drive.truth, 1, kToleranceMm, 3.0);
    for (const LocalizedSweep& r : results) {
        EXPECT_EQ(r.state, LocalizationState::tracking);
        EXPECT_GT(r.hits, LocalizerSettings{}.lost_hits);
    }
    EXPECT_EQ(localizer.recoveries(), 0);
}

// The trust check measures the odometry against the map over stretches the
// map vouched for: wheels that drift show a larger error per metre than
// exact ones, in heading as in position, and by about what they drift.
TEST_F(LocalizerTest, TheOdometrysDriftIsMeasuredAgainstTheMap) {
    Localizer::OdometryDrift drift[2];
    for (const bool exact : {true, false}) {
        SimulatorSettings sim;
        sim.seed = 2;
        sim.distance_scale_error = exact ? 0.0 : 0.04;
        sim.turn_scale_error = exact ? 0.0 : 0.05;
        sim.heading_drift_degrees_per_m = exact ? 0.0 : 3.0;
        sim.distance_noise_mm_per_sqrt_m = 0.0;
        sim.heading_noise_degrees_per_sqrt_m = 0.0;
        const Simulation run = simulate(World::built_in(), second_path(), sim);
        const SweepLog log = tarnwick_test::sweep_log_of(run);
        LocalizerSettings settings;
        settings.trust_share = 0.4;
        Localizer localizer(map(), log.laser, settings);
        localizer.start_at(on_map(run.truth.front().pose));
        for (const Sweep& sweep : log.sweeps) localizer.step(sweep);
        drift[exact ? 0 : 1] = localizer.odometry_drift();
        std::printf("%s odometry: %d stretches, %.4f of the motion, %.2f degrees per metre\n",
                    exact ? "exact" : "drifting", drift[exact ? 0 : 1].stretches, drift[exact ? 0 : 1].position_share,
                    drift[exact ? 0 : 1].degrees_per_m);
        EXPECT_GE(drift[exact ? 0 : 1].stretches, LocalizerSettings{}.trust_windows);
    }
    EXPECT_GT(drift[1].degrees_per_m, 2.0 * drift[0].degrees_per_m);
    EXPECT_GT(drift[1].position_share, 2.0 * drift[0].position_share);
    EXPECT_GT(drift[1].degrees_per_m, 1.5);  // 3 degrees a metre, and a turn error
    EXPECT_LT(drift[1].degrees_per_m, 6.0);
}

TEST_F(LocalizerTest, AnUnknownStartIsFoundOverTheFreeSpaceAndTheSameSeedFindsItTheSameWay) {
    const Drive drive = simulated(second_path(), 3);
    LocalizerSettings settings;
    std::vector<LocalizedSweep> runs[2];
    for (auto& results : runs) {
        Localizer localizer(map(), drive.log.laser, settings);
        EXPECT_GT(localizer.free_cells(), 1000u);
        localizer.start_global();
        results = localize(localizer, drive.log);
        EXPECT_EQ(localizer.recoveries(), 0);
    }
    const std::vector<LocalizedSweep>& results = runs[0];
    // Hypotheses compete over the first sweeps, then one is followed.
    const size_t settled = static_cast<size_t>(settings.settle_sweeps);
    EXPECT_GT(results.front().hypotheses, 1);
    for (size_t i = 0; i < settled; ++i) EXPECT_EQ(results[i].state, LocalizationState::initializing) << i;
    for (size_t i = settled; i < results.size(); ++i) EXPECT_EQ(results[i].state, LocalizationState::tracking) << i;
    expect_on_truth(results, drive.truth, settled, kToleranceMm, 3.0);
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].pose.x_mm, runs[1][i].pose.x_mm);
        EXPECT_EQ(results[i].pose.theta_degrees, runs[1][i].pose.theta_degrees);
    }
}

// Screening the headings of every cell with a few points first scores a
// fraction of the poses in full; the true pose must stay among the
// candidates wherever the full search has it.
TEST_F(LocalizerTest, ScreenedHeadingsKeepTheTruePoseAmongTheGlobalCandidates) {
    const Drive drive = simulated(second_path(), 3);
    GlobalSearchSettings full;
    full.screen_headings = 0;
    GlobalSearchSettings screened;
    ASSERT_GT(screened.screen_headings, 0);
    const GlobalLocalizer full_search(map(), full);
    const GlobalLocalizer screened_search(map(), screened);
    Scan scan{};
    init_scan(&scan, drive.log.laser, defaults::span);
    Randomizer* randomizer = random_new(1);
    const auto near_truth = [](const std::vector<PoseCandidate>& candidates, const Position& truth) {
        return std::any_of(candidates.begin(), candidates.end(), [&](const PoseCandidate& c) {
            return std::hypot(c.pose.x_mm - truth.x_mm, c.pose.y_mm - truth.y_mm) < 300.0 &&
                   std::fabs(wrap_degrees(c.pose.theta_degrees - truth.theta_degrees)) < 5.0;
        });
    };
    int32_t found_full = 0;
    for (size_t i = 0; i < drive.log.sweeps.size(); i += 25) {
        SCOPED_TRACE("sweep " + std::to_string(i));
        update_scan(&scan, drive.log.laser, drive.log.sweeps[i].distances_mm.data(), defaults::hole_width_mm, 0.0, 0.0);
        const Position truth = on_map(drive.truth[i].pose);
        if (!near_truth(full_search.search(scan, randomizer), truth)) continue;
        ++found_full;
        EXPECT_TRUE(near_truth(screened_search.search(scan, randomizer), truth));
    }
    EXPECT_GE(found_full, 5);
    random_free(randomizer);
    scan_free(&scan);
}

// The first part of one drive, then a second drive elsewhere whose
// odometry carries on from where the first stopped, as if the robot had
// been carried there unseen.
Drive kidnapped(size_t before, size_t* kidnap_at) {
    Drive first = simulated(built_in_path(), 4);
    first.log.sweeps.resize(before);
    first.truth.resize(before);
    const Drive second = simulated({{10000, 5000}, {10500, 3000}, {10500, 1500}, {8450, 1500}, {8450, 4500}}, 5);
    const Position& last = first.log.sweeps.back().odometry;
    const Position& origin = second.log.sweeps.front().odometry;
    const double dt = first.log.sweeps.back().timestamp_s + 0.4 - second.log.sweeps.front().timestamp_s;
    for (size_t i = 0; i < second.log.sweeps.size(); ++i) {
        Sweep sweep = second.log.sweeps[i];
        sweep.odometry = predict_pose(last, odometry_step(origin, sweep.odometry));
        sweep.timestamp_s += dt;
        first.log.sweeps.push_back(sweep);
        first.truth.push_back(second.truth[i]);
    }
    *kidnap_at = before;
    return first;
}

TEST_F(LocalizerTest, AKidnappedRobotIsFoundAgainAndTheRecoveryIsCounted) {
    size_t kidnap = 0;
    const Drive drive = kidnapped(60, &kidnap);
    LocalizerSettings settings;
    Localizer localizer(map(), drive.log.laser, settings);
    localizer.start_at(on_map(drive.truth.front().pose));
    const std::vector<LocalizedSweep> results = localize(localizer, drive.log);
    EXPECT_EQ(localizer.recoveries(), 1);
    size_t lost_at = 0, recovered_at = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        if (results[i].state == LocalizationState::lost && lost_at == 0) lost_at = i;
        if (results[i].state == LocalizationState::recovered) recovered_at = i;
    }
    // Lost soon after the kidnap, found again a global search later.
    EXPECT_GE(lost_at, kidnap);
    EXPECT_LT(lost_at, kidnap + 2 * static_cast<size_t>(settings.lost_sweeps));
    EXPECT_EQ(recovered_at, lost_at + static_cast<size_t>(settings.settle_sweeps));
    expect_on_truth(results, drive.truth, recovered_at, kToleranceMm, 3.0);
    for (size_t i = 1; i < kidnap; ++i) ASSERT_EQ(results[i].state, LocalizationState::tracking) << i;
}

TEST_F(LocalizerTest, WithoutRecoveryAKidnappedRobotStaysLost) {
    size_t kidnap = 0;
    const Drive drive = kidnapped(60, &kidnap);
    LocalizerSettings settings;
    settings.recover = false;
    Localizer localizer(map(), drive.log.laser, settings);
    localizer.start_at(on_map(drive.truth.front().pose));
    const std::vector<LocalizedSweep> results = localize(localizer, drive.log);
    EXPECT_EQ(localizer.recoveries(), 0);
    size_t lost = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        if (results[i].state == LocalizationState::lost) {
            EXPECT_GE(i, kidnap);
            ++lost;
        }
    }
    EXPECT_GE(lost, 1u);
    const Position expected = on_map(drive.truth.back().pose);
    EXPECT_GT(std::hypot(results.back().pose.x_mm - expected.x_mm, results.back().pose.y_mm - expected.y_mm), 1000.0);
}

// A map lighter than the fixed bar expects, shown by a bar set above the
// hits that even the right pose reaches: the bar relative to the drive's
// own median keeps the robot tracked; the fixed bar alone calls it lost.
TEST_F(LocalizerTest, TheLostBarFollowsTheDrivesOwnTypicalHits) {
    const Drive drive = simulated(second_path(), 2);
    for (const bool relative : {true, false}) {
        SCOPED_TRACE(relative ? "relative bar" : "fixed bar");
        LocalizerSettings settings;
        settings.lost_hits = 0.99;
        settings.lost_sweeps = 30;
        settings.typical_sweeps = relative ? 20 : 0;
        Localizer localizer(map(), drive.log.laser, settings);
        localizer.start_at(on_map(drive.truth.front().pose));
        const std::vector<LocalizedSweep> results = localize(localizer, drive.log);
        if (relative) {
            EXPECT_EQ(localizer.recoveries(), 0);
            expect_on_truth(results, drive.truth, 1, kToleranceMm, 3.0);
        } else {
            EXPECT_GE(localizer.recoveries(), 1);
        }
    }
}

// After a global start the relative bar counts at once, from the sweeps
// tracked so far: with a fixed bar that even the right pose never reaches
// and a ring the drive never fills, the robot is still not called lost.
TEST_F(LocalizerTest, AfterAGlobalStartTheLostBarFollowsTheSweepsTrackedSoFar) {
    const Drive drive = simulated(second_path(), 3);
    LocalizerSettings settings;
    settings.lost_hits = 0.99;
    settings.typical_sweeps = static_cast<int32_t>(2 * drive.log.sweeps.size());
    Localizer localizer(map(), drive.log.laser, settings);
    localizer.start_global();
    const std::vector<LocalizedSweep> results = localize(localizer, drive.log);
    EXPECT_EQ(localizer.recoveries(), 0);
    expect_on_truth(results, drive.truth, static_cast<size_t>(settings.settle_sweeps), kToleranceMm, 3.0);
    // A given start keeps the fixed bar until the ring is full: lost.
    Localizer given(map(), drive.log.laser, settings);
    given.start_at(on_map(drive.truth.front().pose));
    localize(given, drive.log);
    EXPECT_GE(given.recoveries(), 1);
}

// The error of each sweep's motion from the one before, against the truth's
// (translation, mm): what the benchmark's short relations see.
double mean_step_error_mm(const std::vector<LocalizedSweep>& results, const std::vector<TimedPose>& truth) {
    double sum = 0.0;
    for (size_t i = 1; i < results.size(); ++i) {
        const OdometryStep found = odometry_step(results[i - 1].pose, results[i].pose);
        const OdometryStep true_step = odometry_step(truth[i - 1].pose, truth[i].pose);
        sum += std::hypot(found.forward_mm - true_step.forward_mm, found.left_mm - true_step.left_mm);
    }
    return sum / static_cast<double>(results.size() - 1);
}

// The search's pose scatters by a pixel or so from sweep to sweep; the
// wheels' short steps do not. Taking a share of each correction keeps the
// drive on the map and its steps closer to the true ones.
TEST_F(LocalizerTest, AShareOfEachCorrectionSmoothsTheStepsAndKeepsThePoseOnTheMap) {
    const Drive drive = simulated(second_path(), 2);
    double step_error_mm[2] = {0.0, 0.0};
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "the matched pose whole" : "a share of each correction");
        LocalizerSettings settings;
        if (whole) settings.match_share = 1.0;
        Localizer localizer(map(), drive.log.laser, settings);
        localizer.start_at(on_map(drive.truth.front().pose));
        const std::vector<LocalizedSweep> results = localize(localizer, drive.log);
        EXPECT_EQ(localizer.recoveries(), 0);
        expect_on_truth(results, drive.truth, 0, kToleranceMm, 3.0);
        step_error_mm[whole ? 0 : 1] = mean_step_error_mm(results, drive.truth);
    }
    std::printf("steps off the truth's: whole %.1f mm, a share %.1f mm\n", step_error_mm[0], step_error_mm[1]);
    EXPECT_LT(step_error_mm[1], 0.8 * step_error_mm[0]);
}

// A third of the way along, the odometry's pose jumps by 350 mm and 25
// degrees, more than the narrow tracking search covers: the search around
// the tracked pose finds the walls again before any global search, which is
// left for a robot that is truly elsewhere.
TEST_F(LocalizerTest, ASlipIsCaughtAroundTheTrackedPoseWithoutAGlobalSearch) {
    const Drive drive = simulated(second_path(), 2);
    const size_t slip = drive.log.sweeps.size() / 3;
    struct Case {
        const char* name;
        bool askew;          // else a slip
        double match_share;
    };
    const Case cases[] = {
        // The wheels slip and then measure the drive rightly again.
        {"a slip", false, LocalizerSettings{}.match_share},
        // The odometry's pose offset from the slip on as if added to the
        // truth: each step from then on points 25 degrees off the drive, as
        // from a frame mounted askew. A share of each correction would lag
        // behind such a bias, so the matched pose is taken whole.
        {"a frame askew", true, 1.0},
    };
    for (const Case& c : cases) {
        SweepLog log = drive.log;
        const Position before = log.sweeps[slip - 1].odometry;
        const double turn = exact::radians(25.0);
        for (size_t i = slip; i < log.sweeps.size(); ++i) {
            Position& odometry = log.sweeps[i].odometry;
            if (c.askew) {
                odometry = {odometry.x_mm + 350.0, odometry.y_mm - 250.0, odometry.theta_degrees + 25.0};
            } else {
                const double dx = odometry.x_mm - before.x_mm, dy = odometry.y_mm - before.y_mm;
                odometry = {before.x_mm + 350.0 + (std::cos(turn) * dx) - (std::sin(turn) * dy),
                            before.y_mm - 250.0 + (std::sin(turn) * dx) + (std::cos(turn) * dy),
                            odometry.theta_degrees + 25.0};
            }
        }
        for (const bool local : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (local ? ", with the local search" : ", without"));
            LocalizerSettings settings;
            settings.wide_iteration_limit = 0;  // only the narrow search tracks
            settings.match_share = c.match_share;
            if (!local) settings.local_iteration_limit = 0;
            Localizer localizer(map(), log.laser, settings);
            localizer.start_at(on_map(drive.truth.front().pose));
            const std::vector<LocalizedSweep> results = localize(localizer, log);
            if (local) {
                EXPECT_EQ(localizer.recoveries(), 0);
                expect_on_truth(results, drive.truth, slip + static_cast<size_t>(settings.lost_sweeps) + 1,
                                kToleranceMm, 3.0);
            } else {
                EXPECT_GE(localizer.recoveries(), 1);
            }
        }
    }
}

// A world of its own: a corridor 3 m wide and 40 m long, whose ends lie
// beyond the laser's reach from anywhere along the drive, so the laser sees
// two straight walls and nothing that tells one place along it from the next.
struct CorridorWorld {
    static constexpr double kLength = 40000.0;
    static constexpr double kWidth = 3000.0;
    static World world() {
        World w(static_cast<int32_t>(kLength / 50.0), static_cast<int32_t>(kWidth / 50.0), 50.0);
        w.fill(0.0, 0.0, kLength, 100.0);
        w.fill(0.0, kWidth - 100.0, kLength, kWidth);
        w.fill(0.0, 0.0, 100.0, kWidth);
        w.fill(kLength - 100.0, 0.0, kLength, kWidth);
        return w;
    }
    static std::vector<Waypoint> drive() { return {{11000.0, 1500.0}, {29000.0, 1500.0}}; }
};

// Corridors are degenerate along their axis: with the walls alone to go
// by, the search wanders along it from sweep to sweep. The odometry's
// prediction, weighed in as a prior, keeps the pose where the robot drove.
// The corridor tests' maps: 50 m at 50 mm a pixel, the world shifted so
// that it lies inside.
constexpr Position kCorridorShift{5000.0, 20000.0, 0.0};

Position on_corridor_map(const Position& p) {
    return {p.x_mm + kCorridorShift.x_mm, p.y_mm + kCorridorShift.y_mm, p.theta_degrees};
}

// The map of a drive drawn at its true poses; the caller frees it.
Map corridor_map_of(const Simulation& mapping) {
    Map map{};
    map_init(&map, 1000, 50.0);
    const SlamSettings settings;
    Scan scan{};
    init_scan(&scan, mapping.laser, settings.span);
    for (size_t i = 0; i < mapping.sweeps.size(); ++i) {
        update_scan(&scan, mapping.laser, mapping.sweeps[i].distances_mm.data(), settings.hole_width_mm, 0.0, 0.0);
        map_update(&map, &scan, on_corridor_map(mapping.truth[i].pose), settings.quality, settings.hole_width_mm);
    }
    scan_free(&scan);
    return map;
}

TEST(LocalizerPrior, KeepsThePoseFromSlidingAlongACorridor) {
    const World world = CorridorWorld::world();
    SimulatorSettings sim;
    sim.log_every = 1;
    sim.seed = 5;
    Map map = corridor_map_of(simulate(world, CorridorWorld::drive(), sim));
    sim.seed = 6;
    const Simulation run = simulate(world, CorridorWorld::drive(), sim);
    const SweepLog log = tarnwick_test::sweep_log_of(run);
    // How far the odometry alone strays along the corridor: the bound for
    // the prior, which may follow it but not wander on its own.
    double odometry_off_mm = 0.0;
    for (size_t i = 0; i < log.sweeps.size(); ++i) {
        const double driven = log.sweeps[i].odometry.x_mm - log.sweeps.front().odometry.x_mm;
        const double truly = run.truth[i].pose.x_mm - run.truth.front().pose.x_mm;
        odometry_off_mm = std::max(odometry_off_mm, std::fabs(driven - truly));
    }
    double worst_off_mm[2] = {0.0, 0.0};
    for (const bool prior : {true, false}) {
        SCOPED_TRACE(prior ? "with the prior" : "without");
        LocalizerSettings settings;
        if (!prior) settings.prior_weight = 0.0;
        settings.match_share = 1.0;  // the prior alone holds the pose
        settings.recover = false;  // the corridor alone is looked at
        Localizer localizer(map, log.laser, settings);
        localizer.start_at(on_corridor_map(run.truth.front().pose));
        for (size_t i = 0; i < log.sweeps.size(); ++i) {
            const LocalizedSweep r = localizer.step(log.sweeps[i]);
            const Position truth = on_corridor_map(run.truth[i].pose);
            ASSERT_LT(std::fabs(r.pose.y_mm - truth.y_mm), 100.0) << "sweep " << i;  // across: the walls decide
            worst_off_mm[prior ? 0 : 1] = std::max(worst_off_mm[prior ? 0 : 1], std::fabs(r.pose.x_mm - truth.x_mm));
        }
    }
    std::printf("corridor: odometry up to %.0f mm off, worst along: prior %.0f mm, none %.0f mm\n",
                odometry_off_mm, worst_off_mm[0], worst_off_mm[1]);
    EXPECT_LT(worst_off_mm[0], odometry_off_mm + 100.0);
    // The fixture shows the fault: without the prior the pose does slide.
    EXPECT_GT(worst_off_mm[1], 2.0 * worst_off_mm[0]);
    map_free(&map);
}

// A corridor 40 m long with a box every 3 m along both walls, mapped at the
// true poses, whose middle 10 m the map draws poorly; the laser reaches
// 4 m, so in that stretch it sees little else. The map is asked to vouch
// only for good fits (trust_hits 0.6; the fixed lost bar as high, with a
// relative bar for the losses).
struct PoorStretch {
    static constexpr double kLength = CorridorWorld::kLength;
    static constexpr double kWidth = CorridorWorld::kWidth;
    static constexpr double kFrom = 18000.0;  // the poorly drawn stretch, along the corridor
    static constexpr double kTo = 28000.0;
    static constexpr double kGhostMm = 500.0;

    // The bare corridor, with pillars along both walls.
    static World world() {
        World w = CorridorWorld::world();
        for (double x = 1500.0; x < kLength - 1000.0; x += 3000.0) {
            w.fill(x, 100.0, x + 300.0, 400.0);
            w.fill(x + 1500.0, kWidth - 400.0, x + 1800.0, kWidth - 100.0);
        }
        return w;
    }
    static SimulatorSettings laser_of_4_m() {
        SimulatorSettings sim;
        sim.log_every = 2;
        sim.range_mm = 4000.0;
        return sim;
    }
    // The map at the true poses; the caller frees it.
    static Map mapped() {
        SimulatorSettings sim = laser_of_4_m();
        sim.seed = 21;
        return corridor_map_of(simulate(world(), {{2000.0, 1500.0}, {38000.0, 1500.0}}, sim));
    }
    static uint16_t& pixel(Map& map, double wx, double wy) {
        const int32_t x = static_cast<int32_t>(std::lround((wx + kCorridorShift.x_mm) / 50.0));
        const int32_t y = static_cast<int32_t>(std::lround((wy + kCorridorShift.y_mm) / 50.0));
        return map.pixels[static_cast<size_t>(y) * static_cast<size_t>(map.size_pixels) + static_cast<size_t>(x)];
    }
    struct Offsets {
        double worst_mm = 0.0;  // over the drive
        double after_mm = 0.0;  // after the stretch, once the laser sees whole walls again
        int32_t recoveries = 0;
        int32_t reanchorings = 0;
    };
    static Offsets localize(const Map& map, const Simulation& run, const LocalizerSettings& given) {
        LocalizerSettings settings = given;
        settings.trust_hits = 0.6;
        settings.lost_hits = 0.6;
        settings.typical_sweeps = 20;
        const SweepLog log = tarnwick_test::sweep_log_of(run);
        Localizer localizer(map, log.laser, settings);
        localizer.start_at(on_corridor_map(run.truth.front().pose));
        Offsets offsets;
        for (size_t i = 0; i < log.sweeps.size(); ++i) {
            const LocalizedSweep r = localizer.step(log.sweeps[i]);
            const Position truth = on_corridor_map(run.truth[i].pose);
            const double off_mm = std::hypot(r.pose.x_mm - truth.x_mm, r.pose.y_mm - truth.y_mm);
            offsets.worst_mm = std::max(offsets.worst_mm, off_mm);
            if (run.truth[i].pose.x_mm > kTo + run.laser.distance_no_detection_mm) {
                offsets.after_mm = std::max(offsets.after_mm, off_mm);
            }
        }
        offsets.recoveries = localizer.recoveries();
        offsets.reanchorings = localizer.reanchorings();
        return offsets;
    }
};

// The stretch: the walls gone (unexplored) and a ghost of the lower wall
// half a metre up it, as where a corridor was drawn twice a little apart.
// The pose that lays the scan on the ghost fits better than the true one,
// though not as well as the map vouches for. The wheels err by centimetres
// over the stretch. Left to the map, the tracking slides onto the ghost.
// Each of five things alone keeps it where the robot drives: the trust
// check (within the odometry's drift of the last pose the map vouched for);
// the drift reach on the searches that come before a global one (they may
// not jump farther than the odometry can have drifted); on this map, the
// hits counting faint ridges as wall; taking only a share of each sweep's
// correction, so that the pose drifts onto the ghost too slowly to land on
// it; and the doubt, whose search finds the true pose again from the ghost.
TEST(LocalizerTrust, WhereTheMapCannotVouchForThePoseTheOdometryKeepsIt) {
    Map map = PoorStretch::mapped();
    for (double wx = PoorStretch::kFrom; wx <= PoorStretch::kTo; wx += 50.0) {
        for (double wy = -300.0; wy <= PoorStretch::kWidth + 300.0; wy += 50.0) {
            uint16_t& p = PoorStretch::pixel(map, wx, wy);
            if (p < 60000) p = 32768;
        }
        for (double wy = 0.0; wy <= 100.0; wy += 50.0) PoorStretch::pixel(map, wx, wy + PoorStretch::kGhostMm) = 0;
    }
    SimulatorSettings sim = PoorStretch::laser_of_4_m();
    sim.distance_scale_error = 0.002;
    sim.turn_scale_error = 0.005;
    sim.heading_drift_degrees_per_m = 0.02;
    sim.distance_noise_mm_per_sqrt_m = 2.0;
    sim.heading_noise_degrees_per_sqrt_m = 0.05;
    sim.seed = 22;
    const Simulation run = simulate(PoorStretch::world(), {{2500.0, 1500.0}, {37000.0, 1500.0}}, sim);
    struct Case {
        const char* name;
        double trust_share;
        double drift_reach_mm;
        int32_t ridge_depth_grey;
        double match_share;
        int32_t doubt_sweeps;
        bool held;
    };
    const LocalizerSettings d;
    const Case cases[] = {
        {"the defaults", d.trust_share, d.drift_reach_mm, d.ridge_depth_grey, d.match_share, d.doubt_sweeps, true},
        {"the trust check alone", 0.4, 0.0, 0, 1.0, 0, true},
        {"the drift reach alone", 0.0, d.drift_reach_mm, 0, 1.0, 0, true},
        {"the ridges alone", 0.0, 0.0, d.ridge_depth_grey, 1.0, 0, true},
        {"the match share alone", 0.0, 0.0, 0, d.match_share, 0, true},
        // Looking every five sweeps: the default's ten come seldom in so
        // short a stretch.
        {"the doubt alone", 0.0, 0.0, 0, 1.0, 5, true},
        {"none of them", 0.0, 0.0, 0, 1.0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalizerSettings settings;
        settings.trust_share = c.trust_share;
        settings.drift_reach_mm = c.drift_reach_mm;
        settings.ridge_depth_grey = c.ridge_depth_grey;
        settings.match_share = c.match_share;
        settings.doubt_sweeps = c.doubt_sweeps;
        const PoorStretch::Offsets offsets = PoorStretch::localize(map, run, settings);
        std::printf("ghost in the stretch, %s: worst off the truth %.0f mm, after it %.0f mm, %d re-anchored\n",
                    c.name, offsets.worst_mm, offsets.after_mm, offsets.reanchorings);
        if (c.held) {
            EXPECT_EQ(offsets.recoveries, 0);
            EXPECT_LT(offsets.worst_mm, PoorStretch::kGhostMm);
            EXPECT_LT(offsets.after_mm, 150.0);
            // Alone, the doubt holds by finding the true pose again.
            if (c.match_share == 1.0 && c.doubt_sweeps > 0) {
                EXPECT_GE(offsets.reanchorings, 1);
            }
        } else {
            // The fixture shows the fault: the tracking lands on the ghost
            // and is still far off when the walls come back.
            EXPECT_GT(offsets.worst_mm, 2.0 * PoorStretch::kGhostMm);
            EXPECT_GT(offsets.after_mm, PoorStretch::kGhostMm);
        }
    }
    map_free(&map);
}

// Twin places: a closed corridor 40 m long looks the same from 5 m past
// either end, facing the other, until a box on one wall comes into view. A
// robot started without a pose at one end must keep both hypotheses until
// the drive shows the box, and then pick the right one.
TEST(LocalizerGlobal, TwinPlacesStayInTheRaceUntilTheDriveTellsThemApart) {
    World world(800, 60, 50.0);
    world.fill(0.0, 0.0, 40000.0, 100.0);
    world.fill(0.0, 2900.0, 40000.0, 3000.0);
    world.fill(0.0, 0.0, 100.0, 3000.0);
    world.fill(39900.0, 0.0, 40000.0, 3000.0);
    const double box_x_mm = 22000.0;
    world.fill(box_x_mm, 100.0, box_x_mm + 600.0, 700.0);
    const std::vector<Waypoint> drive{{5000.0, 1500.0}, {30000.0, 1500.0}};
    SimulatorSettings sim;
    sim.log_every = 2;
    sim.seed = 7;
    // Mapped along the whole corridor, both ways, at the true poses.
    Map map = corridor_map_of(simulate(world, {{3000.0, 1500.0}, {37000.0, 1500.0}, {3000.0, 1500.0}}, sim));
    sim.seed = 8;
    const Simulation run = simulate(world, drive, sim);
    LocalizerSettings settings;
    Localizer localizer(map, run.laser, settings);
    localizer.start_global();
    size_t decided_at = 0;
    int32_t most_hypotheses = 0;
    LocalizedSweep last{};
    for (size_t i = 0; i < run.sweeps.size(); ++i) {
        const Sweep sweep = tarnwick_test::sweep_of(run.sweeps[i], run.laser);
        last = localizer.step(sweep);
        most_hypotheses = std::max(most_hypotheses, last.hypotheses);
        if (decided_at == 0 && last.state == LocalizationState::tracking) decided_at = i;
    }
    EXPECT_GE(most_hypotheses, 2);
    ASSERT_GT(decided_at, 0u) << "never decided";
    // Not before the box came within the laser's reach.
    const double reach_mm = run.laser.distance_no_detection_mm;
    EXPECT_GT(run.truth[decided_at].pose.x_mm, box_x_mm - reach_mm) << "decided at sweep " << decided_at;
    const Position truth = on_corridor_map(run.truth.back().pose);
    EXPECT_LT(std::hypot(last.pose.x_mm - truth.x_mm, last.pose.y_mm - truth.y_mm), kToleranceMm);
    EXPECT_LT(std::fabs(wrap_degrees(last.pose.theta_degrees - truth.theta_degrees)), 3.0);
    map_free(&map);
}

// Twin corridors: a closed corridor 30 m long whose two halves are the same
// turned half round (a box on the upper wall 9 m from one end, one on the
// lower wall 9 m from the other). The map of the half the robot drives in is
// vague: its lower wall is missing, as where a corridor was drawn twice a
// little apart, so the right pose meets about half the points and the twin
// half, turned round, fits the scan better. The odometry slips sideways once,
// by more than the narrow search covers: tracking fails for some sweeps.
struct TwinCorridor {
    Map map{};                  // the caller frees it
    SweepLog log;
    std::vector<Position> truth;  // laser poses, map frame
    size_t slip = 0;              // the first sweep of the slipped odometry
};

// Settings where only the narrow search tracks and nothing but the rescue
// looks near the tracked pose.
LocalizerSettings rescue_alone() {
    LocalizerSettings settings;
    settings.wide_iteration_limit = 0;
    settings.local_iteration_limit = 0;
    return settings;
}

// From sweep `from` on, the odometry puts the robot left_mm to its left of
// where it is and turned turn_degrees to the left (the drive after it the
// same, turned about the slip).
void slip_sideways(SweepLog* log, size_t from, double left_mm, double turn_degrees) {
    const Position at_slip = log->sweeps[from].odometry;
    const double c = std::cos(exact::radians(turn_degrees));
    const double s = std::sin(exact::radians(turn_degrees));
    const double heading = exact::radians(at_slip.theta_degrees);
    for (size_t i = from; i < log->sweeps.size(); ++i) {
        Position& odometry = log->sweeps[i].odometry;
        const double dx = odometry.x_mm - at_slip.x_mm;
        const double dy = odometry.y_mm - at_slip.y_mm;
        odometry.x_mm = at_slip.x_mm + ((dx * c) - (dy * s)) - (left_mm * std::sin(heading));
        odometry.y_mm = at_slip.y_mm + ((dx * s) + (dy * c)) + (left_mm * std::cos(heading));
        odometry.theta_degrees += turn_degrees;
    }
}

TwinCorridor vague_twin_corridor() {
    TwinCorridor twin;
    constexpr double kLength = 30000.0;
    constexpr double kWidth = 3000.0;
    World world(static_cast<int32_t>(kLength / 50.0), static_cast<int32_t>(kWidth / 50.0), 50.0);
    world.fill(0.0, 0.0, kLength, 100.0);
    world.fill(0.0, kWidth - 100.0, kLength, kWidth);
    world.fill(0.0, 0.0, 100.0, kWidth);
    world.fill(kLength - 100.0, 0.0, kLength, kWidth);
    world.fill(9000.0, kWidth - 700.0, 9600.0, kWidth);        // on the upper wall
    world.fill(kLength - 9600.0, 0.0, kLength - 9000.0, 700.0);  // its twin on the lower one
    SimulatorSettings sim;
    sim.log_every = 2;
    sim.seed = 11;
    twin.map = corridor_map_of(simulate(world, {{2000.0, 1500.0}, {28000.0, 1500.0}, {2000.0, 1500.0}}, sim));
    Map& map = twin.map;
    // The lower wall of the first half, unexplored.
    const int32_t n = map.size_pixels;
    for (int32_t y = 0; y < n; ++y) {
        for (int32_t x = 0; x < n; ++x) {
            const double wx = (x * 50.0) - kCorridorShift.x_mm;
            const double wy = (y * 50.0) - kCorridorShift.y_mm;
            if (wx > 500.0 && wx < 14500.0 && wy < 600.0 && map.pixels[static_cast<size_t>(y) * n + x] < 60000) {
                map.pixels[static_cast<size_t>(y) * n + x] = 32768;
            }
        }
    }
    sim.seed = 12;
    const Simulation run = simulate(world, {{3000.0, 1500.0}, {12000.0, 1500.0}}, sim);
    twin.log = tarnwick_test::sweep_log_of(run);
    SweepLog& log = twin.log;
    // The slip, from a third of the way on: 700 mm to the left, 5 degrees.
    const size_t slip = log.sweeps.size() / 3;
    twin.slip = slip;
    slip_sideways(&log, slip, 700.0, 5.0);
    for (const TimedPose& t : run.truth) twin.truth.push_back(on_corridor_map(t.pose));
    return twin;
}

// Found again near the tracked pose, the robot stays in its half; searched
// for over the whole map, it lands in the twin, half a turn off.
TEST(LocalizerRescue, AVagueStretchKeepsTheRobotOutOfTheTwinHalfTurnedRound) {
    TwinCorridor twin = vague_twin_corridor();
    const Map& map = twin.map;
    const SweepLog& log = twin.log;
    const size_t slip = twin.slip;
    for (const bool rescue : {true, false}) {
        SCOPED_TRACE(rescue ? "rescued near the tracked pose" : "searched for over the map");
        LocalizerSettings settings = rescue_alone();
        if (!rescue) settings.rescue_reach_mm = 0.0;
        Localizer localizer(map, log.laser, settings);
        localizer.start_at(twin.truth.front());
        size_t poor = 0;
        LocalizedSweep last{};
        for (size_t i = 0; i < log.sweeps.size(); ++i) {
            last = localizer.step(log.sweeps[i]);
            if (i < slip) {
                ASSERT_EQ(last.state, LocalizationState::tracking) << "sweep " << i;
                EXPECT_GT(last.hits, settings.lost_hits) << "sweep " << i;  // vague, but above the bar
                EXPECT_LT(last.hits, 0.8) << "sweep " << i;
            } else if (last.hits < settings.lost_hits) {
                ++poor;
            }
        }
        EXPECT_GE(poor + 1, static_cast<size_t>(settings.lost_sweeps)) << "the slip never lost the fit";
        const Position truth = twin.truth.back();
        const double off_mm = std::hypot(last.pose.x_mm - truth.x_mm, last.pose.y_mm - truth.y_mm);
        const double turn = std::fabs(wrap_degrees(last.pose.theta_degrees - truth.theta_degrees));
        if (rescue) {
            EXPECT_EQ(localizer.recoveries(), 0);
            EXPECT_LT(off_mm, kToleranceMm);
            EXPECT_LT(turn, 3.0);
        } else {
            EXPECT_GE(localizer.recoveries(), 1);
            EXPECT_GT(turn, 170.0);  // the fixture shows the fault
        }
    }
    map_free(&twin.map);
}

// The same slip with no search near the tracked pose: lost, the robot is
// searched for over the map, and the global search proposes the right place
// (among many) as well as the twin, which fits better. The right place meets
// the bar, so nothing calls for a jump. Kept within the reach
// the odometry can have drifted since the last good fit, the race settles on
// the right place; over the whole map alike, on the twin half a turn off.
TEST(LocalizerDrift, ALossNextToAFarLookAlikeIsRecoveredWhereTheOdometrySaysTheRobotIs) {
    TwinCorridor twin = vague_twin_corridor();
    for (const bool bound : {true, false}) {
        SCOPED_TRACE(bound ? "within the drift reach" : "anywhere");
        LocalizerSettings settings;
        settings.wide_iteration_limit = 0;
        settings.local_iteration_limit = 0;
        settings.rescue_reach_mm = 0.0;
        settings.global.candidates = 100;  // the right place among them
        // The tracked pose's own head start down to little, so that it is
        // the reach that keeps the robot home.
        settings.keep_margin = 0.2;
        settings.contradiction_margin = 0.0;
        if (!bound) settings.drift_reach_mm = 0.0;
        Localizer localizer(twin.map, twin.log.laser, settings);
        localizer.start_at(twin.truth.front());
        LocalizedSweep last{};
        size_t recovered_at = 0;
        for (size_t i = 0; i < twin.log.sweeps.size(); ++i) {
            last = localizer.step(twin.log.sweeps[i]);
            if (last.state == LocalizationState::recovered && recovered_at == 0) recovered_at = i;
        }
        EXPECT_GE(localizer.recoveries(), 1);
        const Position& truth = twin.truth.back();
        const double off_mm = std::hypot(last.pose.x_mm - truth.x_mm, last.pose.y_mm - truth.y_mm);
        const double turn = std::fabs(wrap_degrees(last.pose.theta_degrees - truth.theta_degrees));
        if (bound) {
            ASSERT_GT(recovered_at, twin.slip);
            EXPECT_LT(off_mm, kToleranceMm);
            EXPECT_LT(turn, 3.0);
        } else {
            // The fixture shows the fault: the twin leads the race, decided
            // or not by the end of the drive.
            EXPECT_GT(turn, 170.0);
        }
    }
    map_free(&twin.map);
}


// A corridor with boxes on both walls, whose map lacks the lower wall and
// draws the upper one twice: where the robot saw it, with a gap every
// fifth pixel column, and whole 600 mm lower, as from a pass that lay off.
// The odometry slips 350 mm to the left and 5 degrees. Lost, the robot is
// rescued on the grid around the tracked pose; the copy below, a metre from
// it, fits a few points more than the right place, 400 mm from it.
TEST(LocalizerRescue, OnAWallDrawnTwiceTheRescueKeepsToTheFitNearTheTrackedPose) {
    constexpr double kLength = 30000.0;
    constexpr double kWidth = 3000.0;
    constexpr double kGhostMm = -600.0;
    World world(static_cast<int32_t>(kLength / 50.0), static_cast<int32_t>(kWidth / 50.0), 50.0);
    world.fill(0.0, 0.0, kLength, 100.0);
    world.fill(0.0, kWidth - 100.0, kLength, kWidth);
    world.fill(0.0, 0.0, 100.0, kWidth);
    world.fill(kLength - 100.0, 0.0, kLength, kWidth);
    for (double x = 2000.0; x < kLength - 1000.0; x += 3000.0) {
        world.fill(x, kWidth - 500.0, x + 400.0, kWidth);
        world.fill(x + 1500.0, 0.0, x + 1900.0, 500.0);
    }
    SimulatorSettings sim;
    sim.log_every = 2;
    sim.seed = 11;
    Map map = corridor_map_of(simulate(world, {{2000.0, 1500.0}, {28000.0, 1500.0}}, sim));
    const int32_t n = map.size_pixels;
    const std::vector<uint16_t> drawn(map.pixels, map.pixels + (static_cast<size_t>(n) * n));
    const int32_t ghost_rows = static_cast<int32_t>(std::lround(kGhostMm / 50.0));
    for (int32_t y = 0; y < n; ++y) {
        const double wy = (y * 50.0) - kCorridorShift.y_mm;
        for (int32_t x = 0; x < n; ++x) {
            const size_t at = (static_cast<size_t>(y) * n) + x;
            const bool wall = drawn[at] < 20000;
            if (wy < 600.0 && drawn[at] < 60000) map.pixels[at] = 32768;  // the lower wall unexplored
            if (wy > 2300.0 && wy < 3100.0 && wall) {
                if (x % 5 == 0) map.pixels[at] = 32768;
                map.pixels[at + (static_cast<ptrdiff_t>(ghost_rows) * n)] = drawn[at];
            }
        }
    }
    sim.seed = 12;
    const Simulation run = simulate(world, {{3000.0, 1500.0}, {12000.0, 1500.0}}, sim);
    SweepLog log = tarnwick_test::sweep_log_of(run);
    const size_t slip = log.sweeps.size() / 3;
    slip_sideways(&log, slip, 350.0, 5.0);
    for (const bool cost : {true, false}) {
        SCOPED_TRACE(cost ? "each metre away costing points" : "by the hits alone");
        LocalizerSettings settings = rescue_alone();
        if (!cost) settings.rescue_cost_per_m = 0.0;
        Localizer localizer(map, log.laser, settings);
        localizer.start_at(on_corridor_map(run.truth.front().pose));
        double worst_after_mm = 0.0;
        for (size_t i = 0; i < log.sweeps.size(); ++i) {
            const LocalizedSweep result = localizer.step(log.sweeps[i]);
            const Position truth = on_corridor_map(run.truth[i].pose);
            const double off_mm = std::hypot(result.pose.x_mm - truth.x_mm, result.pose.y_mm - truth.y_mm);
            if (i > slip + static_cast<size_t>(settings.lost_sweeps)) worst_after_mm = std::max(worst_after_mm, off_mm);
        }
        EXPECT_EQ(localizer.recoveries(), 0);  // the rescue caught it either way
        if (cost) {
            EXPECT_LT(worst_after_mm, 150.0);
        } else {
            EXPECT_GT(worst_after_mm, 500.0);  // the fixture shows the fault: on the copy
        }
    }
    map_free(&map);
}

// A place whose walls the map drew lightly (seen a few times) fits the scan
// in full; a place drawn dark (seen often) lacks one of its walls. Counted
// as drawn, the dark place scores better; counted as walls, the right one.
TEST(GlobalSearch, LightlyDrawnWallsCountAsWallsInTheCoarseScores) {
    Map map{};
    map_init(&map, 200, 10.0);  // 50 mm a pixel
    std::fill(map.pixels, map.pixels + 200 * 200, uint16_t{65535});
    std::vector<double> x, y;
    std::vector<int32_t> value;
    const auto wall = [&](double x0, double y0, double x1, double y1) {
        for (int32_t i = 0; i <= 20; ++i) {
            x.push_back(x0 + ((x1 - x0) * i) / 20.0);
            y.push_back(y0 + ((y1 - y0) * i) / 20.0);
            value.push_back(OBSTACLE_VALUE);
        }
    };
    wall(1000.0, -700.0, 1000.0, 700.0);  // ahead
    wall(0.0, 800.0, 1000.0, 800.0);      // left
    wall(0.0, -800.0, 1000.0, -800.0);    // right
    const size_t two_walls = x.size() * 2 / 3;
    const auto draw = [&](double at_x, double at_y, size_t points, uint16_t pixel) {
        for (size_t i = 0; i < points; ++i) {
            const int32_t column = static_cast<int32_t>(std::lround((at_x + x[i]) / 50.0));
            const int32_t row = static_cast<int32_t>(std::lround((at_y + y[i]) / 50.0));
            map.pixels[row * 200 + column] = pixel;
        }
    };
    const Position light{2500.0, 5000.0, 0.0};
    const Position dark{7000.0, 5000.0, 0.0};
    draw(light.x_mm, light.y_mm, x.size(), 27000);  // all three walls, lightly
    draw(dark.x_mm, dark.y_mm, two_walls, 0);       // two of them, dark
    Scan scan{};
    scan.point_x_mm = x.data();
    scan.point_y_mm = y.data();
    scan.point_value = value.data();
    scan.point_count = static_cast<int32_t>(x.size());
    for (const bool as_walls : {true, false}) {
        SCOPED_TRACE(as_walls ? "as walls" : "as drawn");
        GlobalSearchSettings settings;
        settings.candidates = 1;
        settings.wall_value = as_walls ? 28672 : 0;
        Randomizer* randomizer = random_new(1);
        const std::vector<PoseCandidate> found = GlobalLocalizer(map, settings).search(scan, randomizer);
        random_free(randomizer);
        ASSERT_EQ(found.size(), 1u);
        const Position& expected = as_walls ? light : dark;
        EXPECT_LT(std::hypot(found[0].pose.x_mm - expected.x_mm, found[0].pose.y_mm - expected.y_mm), 300.0);
        EXPECT_LT(std::fabs(wrap_degrees(found[0].pose.theta_degrees)), 5.0);
    }
    map_free(&map);
}

TEST(ObstacleHits, CountsThePointsOnObstaclePixelsAmongAllObstaclePoints) {
    Map map{};
    map_init(&map, 10, 1.0);  // 100 mm a pixel, every pixel unexplored
    map.pixels[0 * 10 + 2] = OBSTACLE_VALUE;
    map.pixels[0 * 10 + 3] = kHitValue - 1;  // just dark enough
    map.pixels[0 * 10 + 4] = kHitValue;      // not
    // Four obstacle points along x, one free point on the obstacle, one
    // obstacle point off the map.
    double x[] = {200, 300, 400, 500, 200, -5000};
    double y[] = {0, 0, 0, 0, 0, 0};
    int32_t value[] = {OBSTACLE_VALUE, OBSTACLE_VALUE, OBSTACLE_VALUE, OBSTACLE_VALUE, FREE_VALUE, OBSTACLE_VALUE};
    Scan scan{};
    scan.point_x_mm = x;
    scan.point_y_mm = y;
    scan.point_value = value;
    scan.point_count = 6;
    EXPECT_DOUBLE_EQ(obstacle_hits(map, scan, Position{0, 0, 0}), 2.0 / 5.0);
    // Turned by a half turn about (700, 0), the points fall on columns 5..2.
    EXPECT_DOUBLE_EQ(obstacle_hits(map, scan, Position{700, 0, 180}), 2.0 / 5.0);
    EXPECT_DOUBLE_EQ(obstacle_hits(map, scan, Position{0, 300, 0}), 0.0);  // all on unexplored
    scan.point_count = 0;
    EXPECT_DOUBLE_EQ(obstacle_hits(map, scan, Position{0, 0, 0}), 0.0);
    map_free(&map);
}

// A corridor driven many times comes out with faint walls: a grey ridge
// lighter than unexplored, the darkest line across the corridor all the
// same. One profile across the map, the same in every row: free, a light
// streak, free, a ridge two pixels wide, free, a dark wall, free, a slope
// down to unexplored, unexplored.
TEST(WallPixels, AFaintRidgeIsWallAStreakASlopeOrUnexploredSpaceIsNot) {
    constexpr uint16_t F = 65535, U = 32768;
    const uint16_t profile[14] = {F, F, 52000, F, 38400, 38400, F, F, 0, F, 45000, U, U, U};
    Map map{};
    map_init(&map, 14, 1.4);  // 100 mm a pixel
    for (int32_t y = 0; y < 14; ++y) {
        for (int32_t x = 0; x < 14; ++x) map.pixels[(y * 14) + x] = profile[x];
    }
    const auto walls_in_row = [&](int32_t depth, int32_t reach) {
        const WallPixels walls(map, depth, reach);
        std::vector<int32_t> wall;
        for (int32_t x = 0; x < 14; ++x) {
            if (walls.wall(static_cast<size_t>((7 * 14) + x))) wall.push_back(x);
        }
        return wall;
    };
    const int32_t depth = 30 * 256;
    EXPECT_EQ(walls_in_row(depth, 2), (std::vector<int32_t>{4, 5, 8}));
    EXPECT_EQ(walls_in_row(depth, 1), (std::vector<int32_t>{8}));  // the wide ridge needs the reach
    EXPECT_EQ(walls_in_row(120 * 256, 2), (std::vector<int32_t>{8}));  // not that deep
    EXPECT_EQ(walls_in_row(0, 2), (std::vector<int32_t>{8}));            // darkness alone

    // The hits count the ridge: obstacle points on the ridge, the dark wall,
    // the slope and unexplored space.
    double x[] = {400, 800, 1000, 1200};
    double y[] = {700, 700, 700, 700};
    int32_t value[] = {OBSTACLE_VALUE, OBSTACLE_VALUE, OBSTACLE_VALUE, OBSTACLE_VALUE};
    Scan scan{};
    scan.point_x_mm = x;
    scan.point_y_mm = y;
    scan.point_value = value;
    scan.point_count = 4;
    EXPECT_DOUBLE_EQ(obstacle_hits(WallPixels(map, depth, 2), scan, Position{0, 0, 0}), 2.0 / 4.0);
    EXPECT_DOUBLE_EQ(obstacle_hits(map, scan, Position{0, 0, 0}), 1.0 / 4.0);
    map_free(&map);
}

// What the map says about one beam laid at a pose: a small map of free
// space with a wall across it at x = 2 m (up to y = 2 m: a gap above) and
// unexplored space beyond x = 4 m, its edge a wall the map drew with no dark
// pixel (the way grazing beams fade a corridor's wall).
TEST(MapFreeSpaceConflicts, BeamsThroughWallsAndPointsInFreeSpaceAreContradicted) {
    Map map{};
    map_init(&map, 120, 6.0);  // 50 mm a pixel
    const int32_t n = map.size_pixels;
    for (int32_t y = 0; y < n; ++y) {
        for (int32_t x = 0; x < n; ++x) {
            const double x_mm = x * 50.0;
            uint16_t value = 65535;                                    // free
            if (x_mm >= 4000.0) value = 32768;                         // unexplored
            if (std::fabs(x_mm - 2000.0) < 60.0 && y < 40) value = 0;  // the wall
            map.pixels[static_cast<size_t>(y) * n + x] = value;
        }
    }
    const struct {
        const char* what;
        double x_mm, y_mm;  // the beam's end point, from the pose (500, 1500) facing along x
        bool conflict;
    } cases[] = {
        {"on the wall", 1500.0, 0.0, false},
        {"through the wall into free space", 3000.0, 0.0, true},
        {"through the wall and free space on to unexplored space", 4500.0, 0.0, true},
        {"in the middle of free space", 1000.0, 0.0, true},
        {"through the gap, on unexplored space", 4000.0, 2000.0, false},
        {"through the gap, in free space", 2500.0, 1500.0, true},
        {"through the gap, in free space at the edge of unexplored space", 3300.0, 1500.0, false},
    };
    const Position pose{500.0, 1500.0, 0.0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        double x[] = {c.x_mm, 1500.0};
        double y[] = {c.y_mm, 0.0};
        int32_t value[] = {OBSTACLE_VALUE, FREE_VALUE};  // a free point is never judged
        Scan scan{};
        scan.point_x_mm = x;
        scan.point_y_mm = y;
        scan.point_value = value;
        scan.point_count = 2;
        EXPECT_DOUBLE_EQ(map_free_space_conflicts(map, scan, pose, 1, 300.0, 600.0, kHitValue, 205 << 8),
                         c.conflict ? 1.0 : 0.0);
    }
    // Every stride-th obstacle point is judged: the first of two, then both.
    double x[] = {3000.0, 1500.0};
    double y[] = {0.0, 0.0};
    int32_t value[] = {OBSTACLE_VALUE, OBSTACLE_VALUE};
    Scan scan{};
    scan.point_x_mm = x;
    scan.point_y_mm = y;
    scan.point_value = value;
    scan.point_count = 2;
    EXPECT_DOUBLE_EQ(map_free_space_conflicts(map, scan, pose, 2, 300.0, 600.0, kHitValue, 205 << 8), 1.0);
    EXPECT_DOUBLE_EQ(map_free_space_conflicts(map, scan, pose, 1, 300.0, 600.0, kHitValue, 205 << 8), 0.5);
    // Turned round at x = 3.5 m, the farther beam runs back through the wall
    // into free space, the nearer one ends on the wall.
    EXPECT_DOUBLE_EQ(map_free_space_conflicts(map, scan, Position{3500.0, 1500.0, 180.0}, 1, 300.0, 600.0,
                                              kHitValue, 205 << 8),
                     0.5);
    scan.point_count = 0;
    EXPECT_DOUBLE_EQ(map_free_space_conflicts(map, scan, pose, 1, 300.0, 600.0, kHitValue, 205 << 8), 0.0);
    map_free(&map);
}

// A global start searches more candidates than a recovery: the search
// hands on as many distinct poses as asked for, and those of a smaller
// count are the first of a larger one's.
TEST_F(LocalizerTest, AGlobalSearchHandsOnAsManyCandidatesAsAskedFor) {
    const Drive drive = simulated(second_path(), 3);
    GlobalSearchSettings settings;
    const GlobalLocalizer search(map(), settings);
    Scan scan{};
    init_scan(&scan, drive.log.laser, defaults::span);
    update_scan(&scan, drive.log.laser, drive.log.sweeps[10].distances_mm.data(), defaults::hole_width_mm, 0.0, 0.0);
    std::vector<PoseCandidate> found[2];
    const int32_t counts[2] = {settings.candidates, settings.start_candidates};
    ASSERT_GT(counts[1], counts[0]);
    for (int32_t k = 0; k < 2; ++k) {
        Randomizer* randomizer = random_new(1);
        found[k] = search.search(scan, randomizer, counts[k]);
        random_free(randomizer);
        EXPECT_LE(found[k].size(), static_cast<size_t>(counts[k]));
    }
    EXPECT_GT(found[1].size(), found[0].size());
    EXPECT_THROW(search.search(scan, nullptr, 0), std::invalid_argument);
    scan_free(&scan);
}

TEST_F(LocalizerTest, SettingsWithoutSenseAreRefused) {
    const struct {
        const char* what;
        void (*change)(LocalizerSettings&);
    } cases[] = {
        {"negative iterations", [](LocalizerSettings& s) { s.iteration_limit = -1; }},
        {"lost hits above 1", [](LocalizerSettings& s) { s.lost_hits = 1.5; }},
        {"no lost sweeps", [](LocalizerSettings& s) { s.lost_sweeps = 0; }},
        {"lost share above 1", [](LocalizerSettings& s) { s.lost_share = 2.0; }},
        {"negative typical sweeps", [](LocalizerSettings& s) { s.typical_sweeps = -1; }},
        {"negative local iterations", [](LocalizerSettings& s) { s.local_iteration_limit = -1; }},
        {"no span", [](LocalizerSettings& s) { s.span = 0; }},
        {"infinite deviation", [](LocalizerSettings& s) { s.deviation_xy_mm = INFINITY; }},
        {"no coarse cell", [](LocalizerSettings& s) { s.global.cell_mm = 0.0; }},
        {"found share above 1", [](LocalizerSettings& s) { s.found_share = 1.5; }},
        {"negative settle lead", [](LocalizerSettings& s) { s.settle_lead = -1.0; }},
        {"prune share above 1", [](LocalizerSettings& s) { s.prune_share = 2.0; }},
        {"no hypothesis kept", [](LocalizerSettings& s) { s.most_hypotheses = 0; }},
        {"negative prior weight", [](LocalizerSettings& s) { s.prior_weight = -1.0; }},
        {"no forward unit of the prior", [](LocalizerSettings& s) { s.prior_forward_mm = 0.0; }},
        {"no heading unit of the prior", [](LocalizerSettings& s) { s.prior_degrees = 0.0; }},
        {"negative wall value", [](LocalizerSettings& s) { s.global.wall_value = -1; }},
        {"no screen points", [](LocalizerSettings& s) { s.global.screen_points = 0; }},
        {"no heading step", [](LocalizerSettings& s) { s.global.heading_step_degrees = 0.0; }},
        {"negative conflict weight", [](LocalizerSettings& s) { s.conflict_weight = -1.0; }},
        {"contradiction margin above 1", [](LocalizerSettings& s) { s.contradiction_margin = 1.5; }},
        {"negative reseed sweeps", [](LocalizerSettings& s) { s.reseed_sweeps = -1; }},
        {"negative start candidates", [](LocalizerSettings& s) { s.global.start_candidates = -1; }},
        {"negative rescue reach", [](LocalizerSettings& s) { s.rescue_reach_mm = -1.0; }},
        {"rescue reach beyond a half turn", [](LocalizerSettings& s) { s.rescue_reach_degrees = 200.0; }},
        {"rescue share above 1", [](LocalizerSettings& s) { s.rescue_share = 1.5; }},
        {"negative rescue cost", [](LocalizerSettings& s) { s.rescue_cost_per_m = -0.1; }},
        {"negative drift reach", [](LocalizerSettings& s) { s.drift_reach_mm = -1.0; }},
        {"drift share not finite", [](LocalizerSettings& s) { s.drift_share = std::nan(""); }},
        {"drift reach beyond a half turn", [](LocalizerSettings& s) { s.drift_reach_degrees = 200.0; }},
        {"negative kidnap sweeps", [](LocalizerSettings& s) { s.kidnap_sweeps = -1; }},
        {"negative kidnap travel", [](LocalizerSettings& s) { s.kidnap_travel_mm = -1.0; }},
        {"kidnap margin above 1", [](LocalizerSettings& s) { s.kidnap_margin = 1.5; }},
        {"trust share above 1", [](LocalizerSettings& s) { s.trust_share = 1.5; }},
        {"negative trust hits", [](LocalizerSettings& s) { s.trust_hits = -0.1; }},
        {"negative trusted reach", [](LocalizerSettings& s) { s.trust_reach_mm = -1.0; }},
        {"trusted heading reach not finite", [](LocalizerSettings& s) { s.trust_reach_degrees = INFINITY; }},
        {"negative least drift", [](LocalizerSettings& s) { s.trust_drift_share = -0.1; }},
        {"least heading drift not finite", [](LocalizerSettings& s) { s.trust_drift_degrees_per_m = std::nan(""); }},
        {"negative drift factor", [](LocalizerSettings& s) { s.trust_drift_factor = -1.0; }},
        {"no trust window", [](LocalizerSettings& s) { s.trust_window_mm = 0.0; }},
        {"negative trust windows", [](LocalizerSettings& s) { s.trust_windows = -1; }},
        {"a ridge depth past the grey levels", [](LocalizerSettings& s) { s.ridge_depth_grey = 256; }},
        {"a negative ridge depth", [](LocalizerSettings& s) { s.ridge_depth_grey = -1; }},
        {"a ridge reach past 16 pixels", [](LocalizerSettings& s) { s.ridge_reach_pixels = 17; }},
        {"no match share", [](LocalizerSettings& s) { s.match_share = 0.0; }},
        {"match share above 1", [](LocalizerSettings& s) { s.match_share = 1.5; }},
        {"doubt share above 1", [](LocalizerSettings& s) { s.doubt_share = 1.5; }},
        {"negative doubt sweeps", [](LocalizerSettings& s) { s.doubt_sweeps = -1; }},
        {"doubt gain above 1", [](LocalizerSettings& s) { s.doubt_gain = 2.0; }},
        {"doubt reach not finite", [](LocalizerSettings& s) { s.doubt_reach_mm = INFINITY; }},
        {"negative doubt reach share", [](LocalizerSettings& s) { s.doubt_reach_share = -0.1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LocalizerSettings settings;
        c.change(settings);
        EXPECT_THROW(Localizer(map(), laser_, settings), std::invalid_argument);
    }
    Localizer unstarted(map(), laser_, LocalizerSettings{});
    EXPECT_THROW(unstarted.step(Sweep{}), std::logic_error);
}

}  // namespace
}  // namespace tarnwick
