// Loop closure on simulated buildings: a ring of corridors driven twice with
// drifting odometry, where the back end must close the loop that the
// sequential front end leaves open; twin corridors, where it must not close
// a loop that is not there; the same bits on every run and thread count;
// and the map drawn again from the front end's own poses is the front end's
// map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "io/plain_log.h"
#include "sim/simulator.h"
#include "sim/world.h"
#include "slam/keyframe_index.h"
#include "slam/loop_closure.h"
#include "slam/map_render.h"
#include "slam/slam_loop.h"

namespace tarnwick {
namespace {

constexpr double kPi = 3.141592653589793;

// A 36 m x 24 m ring of 2.2 m corridors around a solid block, with boxes
// of random sizes at random places along both sides of every corridor (a
// fixed generator, the same world everywhere), so that a place can be
// recognised, but the corridors give the front end little to hold on to
// along their length.
World ring_building() {
    World world(720, 480, 50.0);
    const double w = 36000, h = 24000;
    world.fill(0, 0, w, 200);
    world.fill(0, h - 200, w, h);
    world.fill(0, 0, 200, h);
    world.fill(w - 200, 0, w, h);
    world.fill(2400, 2400, w - 2400, h - 2400);
    std::mt19937 generator(3);
    const auto uniform = [&generator] { return generator() / 4294967296.0; };
    for (int side = 0; side < 4; ++side) {
        for (int i = 0; i < 7; ++i) {
            const double size = 300 + (600 * uniform());
            const double depth = 250 + (300 * uniform());
            if (side < 2) {  // the south and north corridors: both walls
                const double x = 2500 + ((w - 5000) * (i + (0.6 * uniform())) / 7);
                const double outer = side == 0 ? 200 : h - 200 - depth;
                world.fill(x, outer, x + size, outer + depth);
                const double inner = side == 0 ? 2400 - depth : h - 2400;
                const double x2 = 2500 + ((w - 5000) * (i + 0.3 + (0.6 * uniform())) / 7);
                world.fill(x2, inner, x2 + (0.7 * size), inner + depth);
            } else {  // the west and east corridors: the outer walls
                const double y = 2500 + ((h - 5000) * (i + (0.6 * uniform())) / 7);
                const double outer = side == 2 ? 200 : w - 200 - depth;
                world.fill(outer, y, outer + depth, y + size);
            }
        }
    }
    return world;
}

std::vector<Waypoint> twice_around() {
    const std::vector<Waypoint> lap = {{1200, 1200}, {34800, 1200}, {34800, 22800}, {1200, 22800}};
    std::vector<Waypoint> path = lap;
    path.insert(path.end(), lap.begin(), lap.end());
    path.push_back(lap.front());
    return path;
}

SimulatorSettings drifting_odometry() {
    SimulatorSettings s;
    s.beams = 180;
    s.angle_degrees = 180.0;
    s.range_mm = 5000.0;
    s.heading_drift_degrees_per_m = 1.0;
    s.speed_mm_per_s = 900.0;
    return s;
}

SweepLog as_log(const Simulation& sim) {
    std::stringstream text;
    write_plain_log(text, sim.laser, sim.sweeps);
    return read_plain_log(text, "simulated", {});
}

struct Outcome {
    std::vector<Position> sequential;
    std::vector<Position> optimised;
    std::vector<LoopCandidate> candidates;
    SlamSettings settings;
};

// A front end that misjudges one turn: from this sweep on, its poses are
// turned about its pose there.
struct MisjudgedTurn {
    size_t sweep;
    double radians;
};

// With `frame`, the back end is given the front end's poses moved by it (a
// map whose origin lies elsewhere), and its poses are moved back; the
// sweeps' odometry goes with them unless `odometry` is false.
Outcome run(const SweepLog& log, int32_t threads = 1, const LoopClosureSettings& loops = {},
            const Pose2D& frame = {}, bool odometry = true, const std::optional<MisjudgedTurn>& misjudged = {}) {
    Outcome r;
    SlamSettings front_end;
    front_end.threads = threads;
    r.settings = auto_sized(log, front_end);
    SlamLoop loop(log.laser, r.settings);
    LoopCloser back_end(loops);
    Pose2D bend{};
    for (const Sweep& sweep : log.sweeps) {
        r.sequential.push_back(loop.step(sweep));
        const Position& p = r.sequential.back();
        const Pose2D pose{p.x_mm / 1000.0, p.y_mm / 1000.0, (kPi * p.theta_degrees) / 180.0};
        if (misjudged && r.sequential.size() == misjudged->sweep + 1) {
            bend = compose(compose(pose, Pose2D{0.0, 0.0, misjudged->radians}), inverse(pose));
        }
        const Pose2D moved = compose(frame, compose(bend, pose));
        back_end.add_sweep(sweep.timestamp_s,
                           Position{moved.x * 1000.0, moved.y * 1000.0,
                                    p.theta_degrees + ((180.0 * (frame.theta + bend.theta)) / kPi)},
                           loop.last_result().integrated ? LoopCloser::obstacle_points(loop.scan())
                                                         : std::vector<Point2D>{},
                           odometry ? std::optional<Position>(sweep.odometry) : std::nullopt);
    }
    back_end.finish();
    const Pose2D back = inverse(frame);
    for (const Position& p : back_end.trajectory()) {
        const Pose2D q = compose(back, {p.x_mm / 1000.0, p.y_mm / 1000.0, (kPi * p.theta_degrees) / 180.0});
        r.optimised.push_back({q.x * 1000.0, q.y * 1000.0, p.theta_degrees - ((180.0 * frame.theta) / kPi)});
    }
    r.candidates = back_end.candidates();
    return r;
}

Pose2D in_metres(const Position& p) { return {p.x_mm / 1000.0, p.y_mm / 1000.0, (kPi * p.theta_degrees) / 180.0}; }

// The pose of `estimate[i]` relative to the first one against the truth's
// own: the error that a start-aligned trajectory shows at sweep i (mm).
double error_at(const std::vector<Position>& estimate, const std::vector<TimedPose>& truth, size_t i) {
    const auto relative = [](const Position& a, const Position& b) {
        const double t = (kPi * a.theta_degrees) / 180.0;
        const double dx = b.x_mm - a.x_mm, dy = b.y_mm - a.y_mm;
        return Position{(std::cos(t) * dx) + (std::sin(t) * dy), (std::cos(t) * dy) - (std::sin(t) * dx), 0.0};
    };
    const Position e = relative(estimate.front(), estimate[i]);
    const Position t = relative(truth.front().pose, truth[i].pose);
    return std::hypot(e.x_mm - t.x_mm, e.y_mm - t.y_mm);
}

TEST(LoopClosure, TwiceAroundARingTheEndPoseComesBackWhereTheFrontEndsDoesNot) {
    const Simulation sim = simulate(ring_building(), twice_around(), drifting_odometry());
    const SweepLog log = as_log(sim);
    // With and without the odometry's edges: an odometry that drifts
    // steadily (a degree a metre) must not bend the graph away from the
    // front end and its loops.
    for (const bool odometry_edges : {false, true}) {
        SCOPED_TRACE(odometry_edges ? "odometry edges" : "front end edges alone");
        LoopClosureSettings loops;
        loops.odometry_edges = odometry_edges;
        const Outcome r = run(log, 1, loops);
        ASSERT_EQ(r.optimised.size(), log.sweeps.size());
        const size_t end = log.sweeps.size() - 1;
        const double sequential_mm = error_at(r.sequential, sim.truth, end);
        const double optimised_mm = error_at(r.optimised, sim.truth, end);
        int accepted = 0;
        for (const LoopCandidate& c : r.candidates) accepted += c.status == "accepted";
        std::printf("end pose error: sequential %.0f mm, with loop closure %.0f mm; %d loops of %zu candidates\n",
                    sequential_mm, optimised_mm, accepted, r.candidates.size());
        // The bound: 0.3 m after 220 m driven, where the front end alone is
        // more than twice as far off (0.8 m; its odometry is loose, so its
        // prior gives the matches room in the turns).
        constexpr double kBoundMm = 300.0;
        EXPECT_LT(optimised_mm, kBoundMm);
        EXPECT_GT(sequential_mm, 2.0 * kBoundMm);
        EXPECT_GT(accepted, 10);
    }
}

// A front end that turns a corner 12 degrees too far (as a real one did, on
// a sweep where the robot spun fast) leaves every later pose turned. The
// places just past the corner were seen on the first lap; the graph's path
// back to them is short, through the last loop before the corner, so a
// heading window that grew with the metres alone stays far narrower than
// the error and misses them, and the graph bends the long way round. The
// window that grows with the turns along the path finds loops right after
// the corner and holds the poses there.
TEST(LoopClosure, LoopsRightAfterAMisjudgedTurnAreFound) {
    const Simulation sim = simulate(ring_building(), twice_around(), drifting_odometry());
    const SweepLog log = as_log(sim);
    // The second lap's first corner.
    size_t corner = sim.truth.size() / 2;
    for (size_t i = sim.truth.size() / 2; i < sim.truth.size(); ++i) {
        const auto off = [&](size_t k) {
            return std::hypot(sim.truth[k].pose.x_mm - 34800.0, sim.truth[k].pose.y_mm - 1200.0);
        };
        if (off(i) < off(corner)) corner = i;
    }
    const MisjudgedTurn misjudged{corner, 12.0 * kPi / 180.0};
    // The east corridor of the second lap, from the corner on.
    size_t east_end = corner;
    while (east_end + 1 < sim.truth.size() && sim.truth[east_end + 1].pose.y_mm < 21000.0) ++east_end;
    ASSERT_GT(east_end, corner + 20);
    const double corner_time = log.sweeps[corner].timestamp_s;
    const double east_time = log.sweeps[east_end].timestamp_s;
    struct Result {
        double first_loop_s;  // after the corner; infinity for none in the east corridor
        double worst_mm;      // the worst error between the two laps along the east corridor
    };
    const auto measure = [&](double per_rad) {
        LoopClosureSettings loops;
        loops.window_rad_per_rad = per_rad;
        const Outcome r = run(log, 1, loops, {}, true, misjudged);
        Result out{std::numeric_limits<double>::infinity(), 0.0};
        for (const LoopCandidate& c : r.candidates) {
            if (c.status == "accepted" && c.query_time_s > corner_time && c.query_time_s <= east_time) {
                out.first_loop_s = std::min(out.first_loop_s, c.query_time_s - corner_time);
            }
        }
        // Each pose against the first lap's pose nearest to it in truth,
        // as the benchmark's relations between visits measure it.
        for (size_t i = corner; i <= east_end; i += 5) {
            size_t j = 0;
            const auto apart = [&](size_t k) {
                return std::hypot(sim.truth[k].pose.x_mm - sim.truth[i].pose.x_mm,
                                  sim.truth[k].pose.y_mm - sim.truth[i].pose.y_mm);
            };
            for (size_t k = 0; k < sim.truth.size() / 2; ++k) {
                if (apart(k) < apart(j)) j = k;
            }
            const Pose2D estimate = between(in_metres(r.optimised[j]), in_metres(r.optimised[i]));
            const Pose2D truth = between(in_metres(sim.truth[j].pose), in_metres(sim.truth[i].pose));
            out.worst_mm = std::max(out.worst_mm, 1000.0 * std::hypot(estimate.x - truth.x, estimate.y - truth.y));
        }
        return out;
    };
    const Result narrow = measure(0.0);
    const Result turns = measure(LoopClosureSettings{}.window_rad_per_rad);
    std::printf("after a turn misjudged by 12 degrees: first loop %.1f s on (%.1f s with the metres alone), "
                "the laps apart by %.0f mm at worst (%.0f mm)\n",
                turns.first_loop_s, narrow.first_loop_s, turns.worst_mm, narrow.worst_mm);
    // The fault shows without the turns: no loop along the corridor, and
    // the two laps a metre apart there.
    EXPECT_GT(narrow.first_loop_s, 10.0);
    EXPECT_GT(narrow.worst_mm, 500.0);
    // With them, a loop within a few seconds of the corner, and the laps
    // within a fifth of a metre all along.
    EXPECT_LT(turns.first_loop_s, 5.0);
    EXPECT_LT(turns.worst_mm, 200.0);
}

// Where the map's origin lies makes no difference: with the front end's
// poses moved 5 km off and turned, about as many loops are accepted
// (a second match must agree with the first where the robot is, not at the
// origin, where a small turn becomes a long way), the loop closes as well,
// and the optimised poses, moved back, are the same to a tenth of a metre
// (rounding moves a few verdicts at their thresholds).
TEST(LoopClosure, AMapOriginFarAwayClosesTheLoopAsWell) {
    const Simulation sim = simulate(ring_building(), twice_around(), drifting_odometry());
    const SweepLog log = as_log(sim);
    const Outcome here = run(log);
    const Outcome far = run(log, 1, {}, Pose2D{-4000.0, 3000.0, 0.7});
    const auto accepted = [](const Outcome& r) {
        int n = 0;
        for (const LoopCandidate& c : r.candidates) n += c.status == "accepted";
        return n;
    };
    EXPECT_GT(accepted(here), 10);
    EXPECT_NEAR(accepted(far), accepted(here), 0.2 * accepted(here));
    ASSERT_EQ(here.optimised.size(), far.optimised.size());
    double worst_mm = 0.0;
    for (size_t i = 0; i < here.optimised.size(); ++i) {
        worst_mm = std::max(worst_mm, std::hypot(here.optimised[i].x_mm - far.optimised[i].x_mm,
                                                 here.optimised[i].y_mm - far.optimised[i].y_mm));
    }
    std::printf("map origin far away: %d loops accepted against %d; poses apart by %.1f mm at most\n", accepted(far),
                accepted(here), worst_mm);
    EXPECT_LT(worst_mm, 100.0);
    EXPECT_LT(error_at(far.optimised, sim.truth, far.optimised.size() - 1), 300.0);
}

// A place tied already gets no further loop edge from a match that would
// not move the graph: around the ring, far fewer loop edges, and the loop
// closes as well.
TEST(LoopClosure, APlaceTiedAlreadyGetsNoFurtherLoopEdge) {
    const Simulation sim = simulate(ring_building(), twice_around(), drifting_odometry());
    const SweepLog log = as_log(sim);
    LoopClosureSettings every;
    every.redundant_within_keyframes = 0;
    const Outcome thin = run(log), thick = run(log, 1, every);
    const auto count = [](const Outcome& r, const char* status) {
        int n = 0;
        for (const LoopCandidate& c : r.candidates) n += c.status == status;
        return n;
    };
    std::printf("loop edges: %d with the ties thinned (%d redundant), %d with every match\n", count(thin, "accepted"),
                count(thin, "redundant"), count(thick, "accepted"));
    EXPECT_EQ(count(thick, "redundant"), 0);
    EXPECT_GT(count(thin, "redundant"), 0);
    EXPECT_LT(2 * count(thin, "accepted"), count(thick, "accepted"));
    EXPECT_GT(count(thin, "accepted"), 10);
    EXPECT_LT(error_at(thin.optimised, sim.truth, thin.optimised.size() - 1), 300.0);
}

// Two identical corridors side by side, the second the first turned half a
// turn about the middle of the wall between them, joined at one end: driven
// down one and back up the other, the laser sees the same walls and boxes
// in both, 2.6 m apart.
World twin_corridors() {
    World world(560, 180, 50.0);
    world.fill(800, 1800, 27200, 2000);   // south wall of A
    world.fill(800, 6600, 27200, 6800);   // north wall of B
    world.fill(800, 4000, 25000, 4600);   // the wall between
    world.fill(800, 1800, 1000, 6800);    // west end
    world.fill(27000, 1800, 27200, 6800); // east end, past the join
    const double xs[] = {3100, 5600, 9900, 12200, 16800, 19300, 22600};
    for (int i = 0; i < 7; ++i) {
        const double size = 300 + 90 * ((i * 4) % 5);
        const double depth = 200 + 50 * ((i * 2) % 3);
        // A box on A's south wall and one on A's side of the middle wall,
        // and their twins turned about (13000, 4300).
        const double x = xs[i], x2 = xs[(i + 2) % 7] + 700;
        world.fill(x, 2000, x + size, 2000 + depth);
        world.fill(26000 - x - size, 6600 - depth, 26000 - x, 6600);
        world.fill(x2, 4000 - depth, x2 + size, 4000);
        world.fill(26000 - x2 - size, 4600, 26000 - x2, 4600 + depth);
    }
    return world;
}

// The truth's pose at a sweep's time.
Position truth_at(const std::vector<TimedPose>& truth, double timestamp_s) {
    for (const TimedPose& p : truth) {
        if (std::fabs(p.timestamp_s - timestamp_s) < 1e-6) return p.pose;
    }
    ADD_FAILURE() << "no true pose at " << timestamp_s;
    return {};
}

TEST(LoopClosure, TwinCorridorsCloseNoFalseLoop) {
    const std::vector<Waypoint> path = {{2000, 3000}, {26000, 3000}, {26000, 5600}, {2000, 5600}};
    const Simulation sim = simulate(twin_corridors(), path, drifting_odometry());
    for (const bool odometry_edges : {false, true}) {
        SCOPED_TRACE(odometry_edges ? "odometry edges" : "front end edges alone");
        LoopClosureSettings loops;
        loops.odometry_edges = odometry_edges;
        const Outcome r = run(as_log(sim), 1, loops);
        // Candidates between the corridors were verified; whatever loop was
        // accepted (only the join at the end is seen twice) agrees with the
        // truth, so none ties one corridor to the other.
        int accepted = 0;
        for (const LoopCandidate& c : r.candidates) {
            if (c.status != "accepted") continue;
            ++accepted;
            const Position target = truth_at(sim.truth, c.target_time_s);
            const Position query = truth_at(sim.truth, c.query_time_s);
            const Pose2D truth = between({target.x_mm / 1000.0, target.y_mm / 1000.0, (kPi * target.theta_degrees) / 180.0},
                                         {query.x_mm / 1000.0, query.y_mm / 1000.0, (kPi * query.theta_degrees) / 180.0});
            EXPECT_LT(std::hypot(truth.x - c.measured.x, truth.y - c.measured.y), 0.5)
                << "a false loop from keyframe " << c.query_keyframe << " to " << c.target_keyframe << " score " << c.score
                << " runner-up " << c.runner_up << " conflict " << c.conflict << " correction " << c.correction.x << ","
                << c.correction.y << "," << c.correction.theta << " truth " << truth.x << "," << truth.y << "," << truth.theta
                << " measured " << c.measured.x << "," << c.measured.y << "," << c.measured.theta;
        }
        std::printf("twin corridors: %zu candidates verified, %d accepted\n", r.candidates.size(), accepted);
        EXPECT_GE(r.candidates.size(), 5u);
        // Nor does the back end bend the run: its end is no farther from the
        // truth than the front end's.
        const size_t end = r.sequential.size() - 1;
        EXPECT_LT(error_at(r.optimised, sim.truth, end), error_at(r.sequential, sim.truth, end) + 100.0);
    }
    // Without odometry and with no loop, the optimised trajectory is the
    // front end's.
    const Outcome plain = run(as_log(sim), 1, {}, {}, false);
    if (std::none_of(plain.candidates.begin(), plain.candidates.end(),
                     [](const LoopCandidate& c) { return c.status == "accepted"; })) {
        ASSERT_EQ(plain.optimised.size(), plain.sequential.size());
        for (size_t i = 0; i < plain.sequential.size(); i += 50) {
            EXPECT_NEAR(plain.optimised[i].x_mm, plain.sequential[i].x_mm, 1e-6) << i;
            EXPECT_NEAR(plain.optimised[i].theta_degrees, plain.sequential[i].theta_degrees, 1e-6) << i;
        }
    } else {
        ADD_FAILURE() << "a loop was accepted between twin corridors";
    }
}

TEST(LoopClosure, TheSameLogGivesTheSameBitsWhateverTheThreadCount) {
    SimulatorSettings settings = drifting_odometry();
    std::vector<Waypoint> path = twice_around();
    path.resize(6);  // one lap and a bit: loops, in a shorter run
    const SweepLog log = as_log(simulate(ring_building(), path, settings));
    const Outcome a = run(log, 1), b = run(log, 1), c = run(log, 3);
    for (const Outcome* other : {&b, &c}) {
        ASSERT_EQ(a.optimised.size(), other->optimised.size());
        EXPECT_EQ(0, std::memcmp(a.optimised.data(), other->optimised.data(), a.optimised.size() * sizeof(Position)));
    }
    ASSERT_EQ(a.candidates.size(), c.candidates.size());
    for (size_t i = 0; i < a.candidates.size(); ++i) {
        EXPECT_EQ(a.candidates[i].score, c.candidates[i].score);
        EXPECT_EQ(a.candidates[i].status, c.candidates[i].status);
    }
}

// The odometry's turns between keyframes weigh as much as they agree with
// the front end's: a straight drive of 120 m in 0.1 m sweeps, no points (so
// no loop), where one of the two turns at random on every sweep or drifts
// steadily while the other holds. The back end's heading at the end must
// lie near the better one's all along: the noisier one weighs little, and so does a
// steady drift, which the two cannot tell apart and which is laid on the
// odometry. Without odometry the back end's poses are the front end's.
TEST(LoopClosure, OdometryTurnsWeighAsMuchAsTheyAgreeWithTheFrontEnd) {
    struct Case {
        const char* name;
        double front_noise_rad;     // the front end's error on every sweep's turn: uniform within +-
        double odometry_noise_rad;  // the odometry's
        double odometry_drift_rad;  // added to the odometry's turn on every sweep
        bool odometry;
        double max_error_share;     // of the worse one's largest heading error
    };
    const Case cases[] = {
        {"the front end turns at random, the odometry holds", 0.006, 0.0, 0.0, true, 0.5},
        {"the front end holds, the odometry turns at random", 0.0, 0.05, 0.0, true, 0.1},
        {"the front end holds, the odometry drifts", 0.0, 0.0, 0.0003, true, 0.3},
        {"no odometry", 0.006, 0.0, 0.0, false, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 generator(11);
        const auto uniform = [&generator](double half) { return half * ((2.0 * (generator() / 4294967296.0)) - 1.0); };
        LoopClosureSettings settings;
        settings.odometry_edges = true;
        LoopCloser back_end(settings);
        Pose2D front{0, 0, 0};
        Pose2D odometry{0, 0, 0};
        double odometry_error = 0.0;
        std::vector<Position> sequential;
        const auto mm = [](const Pose2D& p) {
            return Position{p.x * 1000.0, p.y * 1000.0, (180.0 * p.theta) / kPi};
        };
        for (int i = 0; i < 1200; ++i) {
            if (i > 0) {
                front = compose(front, {0.1, 0.0, uniform(c.front_noise_rad)});
                odometry = compose(odometry, {0.1, 0.0, uniform(c.odometry_noise_rad) + c.odometry_drift_rad});
                odometry_error = std::max(odometry_error, std::fabs(odometry.theta));
            }
            sequential.push_back(mm(front));
            back_end.add_sweep(0.5 * i, sequential.back(), {},
                               c.odometry ? std::optional<Position>(mm(odometry)) : std::nullopt);
        }
        back_end.finish();
        const std::vector<Position> optimised = back_end.trajectory();
        ASSERT_EQ(optimised.size(), sequential.size());
        if (!c.odometry) {
            for (size_t i = 0; i < sequential.size(); ++i) {
                EXPECT_NEAR(optimised[i].x_mm, sequential[i].x_mm, 1e-6) << i;
                EXPECT_NEAR(optimised[i].y_mm, sequential[i].y_mm, 1e-6) << i;
                EXPECT_NEAR(optimised[i].theta_degrees, sequential[i].theta_degrees, 1e-9) << i;
            }
            continue;
        }
        // The truth drives straight along x: the largest heading errors of the run.
        double error = 0.0;
        for (const Position& p : optimised) {
            error = std::max(error, std::fabs(wrap_radians((kPi * p.theta_degrees) / 180.0)));
        }
        double front_error = 0.0;
        for (const Position& p : sequential) front_error = std::max(front_error, std::fabs((kPi * p.theta_degrees) / 180.0));
        EXPECT_LT(error, c.max_error_share * std::max(front_error, odometry_error))
            << "front end " << front_error << ", odometry " << odometry_error << ", back end " << error;
        EXPECT_GT(std::max(front_error, odometry_error), 0.1);  // the case is a test of something
    }
}

// The grid of cells finds exactly the keyframes a scan over all of them
// finds: points on cell borders, at negative coordinates, radii smaller
// and larger than a cell, zero, and the newest keyframe limit.
TEST(KeyframeIndex, FindsWhatAScanOverEveryKeyframeFinds) {
    std::mt19937 generator(11);
    const auto uniform = [&generator](double lo, double hi) { return lo + ((hi - lo) * (generator() / 4294967296.0)); };
    KeyframeIndex index(2.0);
    std::vector<std::pair<double, double>> points;
    for (int i = 0; i < 600; ++i) {
        // Every fifth point on a cell border.
        const double x = i % 5 == 0 ? 2.0 * std::floor(uniform(-10, 10)) : uniform(-20.0, 20.0);
        const double y = uniform(-20.0, 20.0);
        points.push_back({x, y});
        index.add(x, y);
    }
    ASSERT_EQ(index.size(), points.size());
    struct Query {
        double x, y, radius;
        int32_t newest;
    };
    const Query queries[] = {{0, 0, 5.5, 599}, {-4, 2, 0.7, 599}, {4, -6, 2.0, 300}, {-19.9, 19.9, 13, 599},
                             {3, 3, 0, 599},   {0, 0, 60, 10},    {6, 6, 4, -1},     {points[7].first, points[7].second, 0, 599}};
    for (const Query& q : queries) {
        std::vector<int32_t> scan;
        for (int32_t k = 0; k <= q.newest; ++k) {
            if (std::hypot(points[k].first - q.x, points[k].second - q.y) <= q.radius) scan.push_back(k);
        }
        EXPECT_EQ(index.within(q.x, q.y, q.radius, q.newest), scan) << q.x << "," << q.y << " r " << q.radius;
    }
    EXPECT_FALSE(index.within(points[7].first, points[7].second, 0, 599).empty());
    index.clear();
    EXPECT_TRUE(index.within(0, 0, 100, 599).empty());
    EXPECT_THROW(KeyframeIndex(0.0), std::invalid_argument);
}

// The grid of cells and the bounded graph search change nothing: a whole
// run around the ring gives the same candidates, verdicts and poses, to
// the bit, as the scan over every keyframe and the search of the whole
// graph, also with windows that stop growing early (so the bound cuts the
// search short), that still grow a lap later, and that do not grow at all.
TEST(LoopClosure, TheBoundedLookupFindsWhatTheFullOneFinds) {
    std::vector<Waypoint> path = twice_around();
    path.resize(6);
    const SweepLog log = as_log(simulate(ring_building(), path, drifting_odometry()));
    LoopClosureSettings early;
    early.max_window_m = 1.0;
    early.max_window_rad = 0.1;
    LoopClosureSettings slow;  // still growing a lap later
    slow.window_per_m = 0.02;
    slow.window_rad_per_m = 0.002;
    LoopClosureSettings fixed;
    fixed.window_per_m = 0.0;
    fixed.window_rad_per_m = 0.0;
    for (const LoopClosureSettings& settings : {LoopClosureSettings{}, early, slow, fixed}) {
        LoopClosureSettings full = settings;
        full.bounded_lookup = false;
        const Outcome a = run(log, 1, settings), b = run(log, 1, full);
        ASSERT_EQ(a.candidates.size(), b.candidates.size());
        EXPECT_GT(a.candidates.size(), 5u);
        for (size_t i = 0; i < a.candidates.size(); ++i) {
            EXPECT_EQ(a.candidates[i].query_keyframe, b.candidates[i].query_keyframe) << i;
            EXPECT_EQ(a.candidates[i].target_keyframe, b.candidates[i].target_keyframe) << i;
            EXPECT_EQ(a.candidates[i].window_m, b.candidates[i].window_m) << i;
            EXPECT_EQ(a.candidates[i].score, b.candidates[i].score) << i;
            EXPECT_EQ(a.candidates[i].status, b.candidates[i].status) << i;
        }
        ASSERT_EQ(a.optimised.size(), b.optimised.size());
        EXPECT_EQ(0, std::memcmp(a.optimised.data(), b.optimised.data(), a.optimised.size() * sizeof(Position)));
    }
}

TEST(MapRender, TheFrontEndsPosesGiveTheFrontEndsMapToTheBit) {
    std::vector<Waypoint> path = twice_around();
    path.resize(3);
    const SweepLog log = as_log(simulate(ring_building(), path, drifting_odometry()));
    const SlamSettings settings = auto_sized(log, SlamSettings{});
    SlamLoop loop(log.laser, settings);
    MapRender render(log.laser, settings);
    for (const Sweep& sweep : log.sweeps) {
        const Position pose = loop.step(sweep);
        render.add(sweep, pose, loop.last_result().integrated);
    }
    const size_t pixels = static_cast<size_t>(settings.map_size_pixels) * settings.map_size_pixels;
    EXPECT_EQ(0, std::memcmp(loop.map().pixels, render.map().pixels, pixels * sizeof(uint16_t)));
}

}  // namespace
}  // namespace tarnwick
