// The back end's two mechanisms on small cases with known answers: the pose
// graph's optimisation, and the correlative match, whose branch and bound
// must find exactly the pose that trying every pose finds.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "slam/correlative_matcher.h"
#include "slam/pose_graph.h"

namespace tarnwick {
namespace {

constexpr double kPi = 3.141592653589793;

GraphEdge edge(int from, int to, Pose2D measured, bool robust = false) {
    GraphEdge e;
    e.from = from;
    e.to = to;
    e.measured = measured;
    e.sigma_xy_m = 0.1;
    e.sigma_theta_rad = 0.05;
    e.robust = robust;
    return e;
}

TEST(PoseAlgebra, ComposeBetweenAndInverseAgree) {
    const Pose2D a{1.0, -2.0, 2.5}, b{-0.3, 0.7, -2.9};
    const Pose2D ab = compose(a, b);
    const Pose2D back = between(a, ab);
    EXPECT_NEAR(back.x, b.x, 1e-12);
    EXPECT_NEAR(back.y, b.y, 1e-12);
    EXPECT_NEAR(back.theta, b.theta, 1e-12);
    const Pose2D identity = compose(a, inverse(a));
    EXPECT_NEAR(identity.x, 0.0, 1e-12);
    EXPECT_NEAR(identity.y, 0.0, 1e-12);
    EXPECT_NEAR(identity.theta, 0.0, 1e-12);
    EXPECT_NEAR(ab.theta, wrap_radians(2.5 - 2.9), 1e-12);  // wrapped across +-pi
}

TEST(PoseGraph, ASquareWithItsLoopComesBackToTheTruthFromDistortedStarts) {
    // Four corners of a 2 m square, each turned a quarter to the left.
    const Pose2D truth[] = {{0, 0, 0}, {2, 0, kPi / 2}, {2, 2, kPi}, {0, 2, -kPi / 2}};
    PoseGraph graph;
    graph.add_node(truth[0]);
    graph.add_node({2.4, 0.3, 1.3});
    graph.add_node({2.5, 2.6, 2.8});
    graph.add_node({-0.4, 2.5, -1.2});
    for (int i = 0; i < 4; ++i) {
        const int j = (i + 1) % 4;
        graph.add_edge(edge(i, j, between(truth[i], truth[j]), j == 0));
    }
    graph.optimise();
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(graph.pose(i).x, truth[i].x, 1e-6);
        EXPECT_NEAR(graph.pose(i).y, truth[i].y, 1e-6);
        EXPECT_NEAR(wrap_radians(graph.pose(i).theta - truth[i].theta), 0.0, 1e-6);
    }
}

TEST(PoseGraph, TwoDisagreeingMeasurementsMeetInTheirWeightedMean) {
    // x measured as 1 and as 2, the second four times as sure (half the
    // deviation): the fit is (1 * 1 + 2 * 4) / 5 = 1.8.
    PoseGraph graph;
    graph.add_node({0, 0, 0});
    graph.add_node({0, 0, 0});
    GraphEdge loose = edge(0, 1, {1.0, 0.0, 0.0});
    GraphEdge tight = edge(0, 1, {2.0, 0.0, 0.0});
    tight.sigma_xy_m = loose.sigma_xy_m / 2.0;
    graph.add_edge(loose);
    graph.add_edge(tight);
    graph.optimise();
    EXPECT_NEAR(graph.pose(1).x, 1.8, 1e-7);
    EXPECT_NEAR(graph.pose(1).y, 0.0, 1e-7);
    EXPECT_NEAR(graph.pose(0).x, 0.0, 0.0);  // the first node does not move
}

TEST(PoseGraph, AHeadingOnlyEdgeHoldsTheTurnAndLeavesTheTranslation) {
    // A full edge: 1 m ahead, turned 0.1 rad, deviation 0.05 rad; a heading
    // edge: no turn, ten times as sure, with a translation far off that
    // must not count. The turn meets in the weighted mean, 0.1 / 101; the
    // translation is the full edge's alone.
    PoseGraph graph;
    graph.add_node({0, 0, 0});
    graph.add_node({0.5, 0.5, 0.5});
    graph.add_edge(edge(0, 1, {1.0, 0.0, 0.1}));
    GraphEdge heading = edge(0, 1, {5.0, -3.0, 0.0});
    heading.sigma_theta_rad = 0.005;
    heading.heading_only = true;
    graph.add_edge(heading);
    graph.optimise();
    EXPECT_NEAR(graph.pose(1).theta, 0.1 / 101.0, 1e-7);
    EXPECT_NEAR(graph.pose(1).x, 1.0, 1e-7);
    EXPECT_NEAR(graph.pose(1).y, 0.0, 1e-7);
}

TEST(PoseGraph, EdgesAlongADirectionMoveTheNodeOnlyAlongIt) {
    // The front end's edge: (1.0, 0.5), no turn. A second edge measures only
    // the translation along a direction of the first node's frame, with a
    // translation (2.0, -1.0) whose part across it must not count. Along the
    // direction the two meet in their information-weighted mean; across it
    // and in heading the front end's stands. The first node is turned, so
    // the directions are taken in its frame, not the world's.
    const double diagonal = std::sqrt(0.5);
    const Pose2D front{1.0, 0.5, 0.0};
    const Pose2D wheels{2.0, -1.0, 0.7};
    struct Case {
        const char* name;
        double along_x, along_y;
        double front_weight;   // the front end's information along the direction, a share
        double wheels_weight;  // the second edge's
        double wheels_sigma;   // the second edge's deviation (the front end's is 0.1)
    };
    const Case cases[] = {
        {"along x, the front end not held there: the second edge alone", 1.0, 0.0, 0.0, 1.0, 0.1},
        {"along x, as sure as each other: half way", 1.0, 0.0, 1.0, 1.0, 0.1},
        {"along y, the front end at a quarter: four fifths of the way", 0.0, 1.0, 0.25, 1.0, 0.1},
        {"along y, half as sure, a weight of a half: the deviation and weight both count", 0.0, 1.0, 1.0, 0.5,
         0.05},
        {"along the diagonal", diagonal, diagonal, 0.5, 1.0, 0.1},
        {"along the other diagonal, backwards", diagonal, -diagonal, 0.0, 1.0, 0.1},
    };
    const Pose2D first{3.0, -2.0, 1.1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PoseGraph graph;
        graph.add_node(first);
        graph.add_node(compose(first, {0.3, 0.2, -0.4}));
        GraphEdge f = edge(0, 1, front);
        f.along_x = c.along_x;
        f.along_y = c.along_y;
        f.along_weight = c.front_weight;
        graph.add_edge(f);
        GraphEdge w = edge(0, 1, wheels);
        w.sigma_xy_m = c.wheels_sigma;
        w.along_x = c.along_x;
        w.along_y = c.along_y;
        w.along_weight = c.wheels_weight;
        w.along_only = true;
        graph.add_edge(w);
        graph.optimise();
        const Pose2D moved = between(graph.pose(0), graph.pose(1));
        const double front_information = c.front_weight / (0.1 * 0.1);
        const double wheels_information = c.wheels_weight / (c.wheels_sigma * c.wheels_sigma);
        const double front_along = (front.x * c.along_x) + (front.y * c.along_y);
        const double wheels_along = (wheels.x * c.along_x) + (wheels.y * c.along_y);
        const double along = ((front_information * front_along) + (wheels_information * wheels_along)) /
                             (front_information + wheels_information);
        const double across = (front.y * c.along_x) - (front.x * c.along_y);
        EXPECT_NEAR((moved.x * c.along_x) + (moved.y * c.along_y), along, 1e-7);
        EXPECT_NEAR((moved.y * c.along_x) - (moved.x * c.along_y), across, 1e-7);
        EXPECT_NEAR(moved.theta, 0.0, 1e-7);
        EXPECT_EQ(graph.pose(0).x, first.x);  // the first node does not move
    }
}

TEST(PoseGraph, AnEdgeAlongADirectionIsLeftWhereTheGraphAlreadyFitsItThere) {
    // A chain of three 1 m steps, its middle step also measured only along
    // y (across the chain) as the chain has it, but 0.4 m off along x: the
    // chain does not move, for the edge's x is not measured.
    PoseGraph graph;
    for (int i = 0; i <= 3; ++i) graph.add_node({double(i), 0, 0});
    for (int i = 0; i < 3; ++i) graph.add_edge(edge(i, i + 1, {1, 0, 0}));
    GraphEdge across = edge(1, 2, {1.4, 0.0, 0.3});
    across.along_x = 0.0;
    across.along_y = 1.0;
    across.along_only = true;
    graph.add_edge(across);
    graph.optimise();
    for (int i = 0; i <= 3; ++i) {
        EXPECT_NEAR(graph.pose(i).x, double(i), 1e-9) << i;
        EXPECT_NEAR(graph.pose(i).y, 0.0, 1e-9) << i;
        EXPECT_NEAR(graph.pose(i).theta, 0.0, 1e-9) << i;
    }
    // Measured across as 0.2 instead, the nodes after it move by that
    // across, and none along.
    across.measured = {1.4, 0.2, 0.3};
    graph.add_edge(across);
    graph.optimise();
    EXPECT_NEAR(graph.pose(3).x, 3.0, 1e-6);
    EXPECT_GT(graph.pose(3).y, 0.05);
}

TEST(PoseGraph, ARobustLoopEdgeFarOffPullsAChainLittleAndShowsItsError) {
    // A straight chain of five 1 m steps, and a wrong loop edge claiming the
    // end is back at the start: its pull is capped at that of an edge two
    // deviations off, so the end moves about a metre, not most of the way.
    PoseGraph graph;
    for (int i = 0; i <= 5; ++i) graph.add_node({double(i), 0, 0});
    for (int i = 0; i < 5; ++i) graph.add_edge(edge(i, i + 1, {1, 0, 0}));
    const int wrong = graph.add_edge(edge(0, 5, {0, 0, 0}, true));
    graph.optimise();
    EXPECT_GT(graph.pose(5).x, 3.5);
    EXPECT_GT(std::hypot(graph.edge_error(wrong).x, graph.edge_error(wrong).y), 3.5);
    // Without the robust loss the same edge pulls the end most of the way.
    PoseGraph plain;
    for (int i = 0; i <= 5; ++i) plain.add_node({double(i), 0, 0});
    for (int i = 0; i < 5; ++i) plain.add_edge(edge(i, i + 1, {1, 0, 0}));
    plain.add_edge(edge(0, 5, {0, 0, 0}, false));
    plain.optimise();
    EXPECT_LT(plain.pose(5).x, 1.0);
    // Deactivated, the edge is ignored.
    graph.deactivate_edge(wrong);
    graph.optimise();
    EXPECT_NEAR(graph.pose(5).x, 5.0, 1e-6);
}

TEST(PoseGraph, RefusesEdgesItCannotUse) {
    PoseGraph graph;
    graph.add_node({});
    graph.add_node({});
    EXPECT_THROW(graph.add_edge(edge(0, 2, {})), std::invalid_argument);
    EXPECT_THROW(graph.add_edge(edge(1, 1, {})), std::invalid_argument);
    GraphEdge flat = edge(0, 1, {});
    flat.sigma_theta_rad = 0.0;
    EXPECT_THROW(graph.add_edge(flat), std::invalid_argument);
    struct Case {
        const char* name;
        double along_x, along_y, weight;
        bool along_only, heading_only;
    };
    const Case refused[] = {
        {"a direction that is not a unit vector", 0.6, 0.6, 1.0, false, false},
        {"a negative weight", 1.0, 0.0, -0.5, false, false},
        {"a weight that is not a number", 1.0, 0.0, std::nan(""), false, false},
        {"only along no direction", 0.0, 0.0, 1.0, true, false},
        {"only along, with no weight", 1.0, 0.0, 0.0, true, false},
        {"only along and only the heading", 1.0, 0.0, 1.0, true, true},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        GraphEdge e = edge(0, 1, {});
        e.along_x = c.along_x;
        e.along_y = c.along_y;
        e.along_weight = c.weight;
        e.along_only = c.along_only;
        e.heading_only = c.heading_only;
        EXPECT_THROW(graph.add_edge(e), std::invalid_argument);
        // The same with a unit direction and a positive weight is taken.
        e.along_x = 0.6;
        e.along_y = 0.8;
        e.along_weight = 0.5;
        e.heading_only = false;
        EXPECT_NO_THROW(graph.add_edge(e));
    }
}

// An L-shaped room corner with a box: points every 2 cm along its walls.
std::vector<Point2D> corner_scene() {
    std::vector<Point2D> points;
    for (double s = -2.0; s <= 3.0; s += 0.02) points.push_back({s, 2.0});    // a wall
    for (double s = -1.0; s <= 2.0; s += 0.02) points.push_back({3.0, s});    // the other
    for (double s = 0.0; s <= 0.5; s += 0.02) points.push_back({1.0 + s, -0.5});  // a box
    for (double s = 0.0; s <= 0.3; s += 0.02) points.push_back({1.0, -0.5 - s});
    return points;
}

// The scene as seen from pose: each point in pose's frame.
std::vector<Point2D> seen_from(const std::vector<Point2D>& scene, const Pose2D& pose) {
    std::vector<Point2D> out;
    for (const Point2D& p : scene) {
        const Pose2D q = between(pose, {p.x, p.y, 0.0});
        out.push_back({q.x, q.y});
    }
    return out;
}

TEST(CorrelativeMatcher, BranchAndBoundFindsTheBestPoseOfTheWindowAsTryingAllDoes) {
    const std::vector<Point2D> scene = corner_scene();
    const ProbabilityGrid grid(scene, 0.05, 0.05, 0.2);
    const Pose2D truth{0.63, -0.41, 0.12};
    const std::vector<Point2D> scan = seen_from(scene, truth);
    const struct {
        const char* what;
        Pose2D centre;
        double half_width, half_angle;
    } windows[] = {
        {"around the truth", {0.6, -0.4, 0.1}, 0.5, 0.2},
        {"a wide window off the truth", {0.0, 0.0, 0.0}, 1.2, 0.3},
        {"a window that misses the truth", {-1.0, 0.5, -0.3}, 0.3, 0.1},
    };
    for (const auto& w : windows) {
        SCOPED_TRACE(w.what);
        const SearchWindow window{w.centre, w.half_width, w.half_angle};
        MatchOptions options;
        options.exclusion_m = 0.3;
        const auto fast = match_branch_and_bound(grid, scan, window, options);
        const auto plain = match_exhaustive(grid, scan, window, options);
        ASSERT_TRUE(fast && plain);
        EXPECT_EQ(fast->score, plain->score);
        EXPECT_EQ(fast->runner_up_score, plain->runner_up_score);
        EXPECT_NEAR(fast->pose.x, plain->pose.x, 1e-12);
        EXPECT_NEAR(fast->pose.y, plain->pose.y, 1e-12);
        EXPECT_NEAR(fast->pose.theta, plain->pose.theta, 1e-12);
        // With the runner-up searched only close below the best: the same
        // runner-up where it is that close, none where it is not, and the
        // same match.
        EXPECT_GT(plain->runner_up_score, 0.0);
        const double lead = plain->score - plain->runner_up_score;
        for (const double within : {0.5 * lead, 2.0 * lead}) {
            MatchOptions near = options;
            near.runner_up_within = within;
            const auto fast_near = match_branch_and_bound(grid, scan, window, near);
            const auto plain_near = match_exhaustive(grid, scan, window, near);
            ASSERT_TRUE(fast_near && plain_near);
            EXPECT_EQ(fast_near->score, fast->score);
            EXPECT_EQ(fast_near->pose.x, fast->pose.x);
            EXPECT_EQ(fast_near->runner_up_score, within > lead ? plain->runner_up_score : 0.0) << within;
            EXPECT_EQ(plain_near->runner_up_score, fast_near->runner_up_score) << within;
        }
    }
    // Where the window holds the truth, the match lands on it within a
    // cell, having scored a small part of the window's poses.
    const SearchWindow wide{{0.0, 0.0, 0.0}, 1.2, 0.3};
    const auto found = match_branch_and_bound(grid, scan, wide, {});
    ASSERT_TRUE(found);
    EXPECT_LT(found->nodes_scored * 10, match_exhaustive(grid, scan, wide, {})->nodes_scored);
    EXPECT_LT(std::hypot(found->pose.x - truth.x, found->pose.y - truth.y), 0.05);
    EXPECT_LT(std::fabs(found->pose.theta - truth.theta), 0.02);
    EXPECT_GT(found->score, 0.9);
}

// A grid kept to a rectangle has the whole grid's cells there, value for
// value, and none beyond: a match whose scan cannot leave the rectangle
// over its window is the whole grid's match, while the far wall of a hall
// costs no cells.
TEST(CorrelativeMatcher, AGridKeptToARectangleHoldsTheWholeGridsCellsThere) {
    std::vector<Point2D> scene = corner_scene();
    for (double s = -20.0; s <= 20.0; s += 0.02) scene.push_back({40.0, s});  // a hall's far wall
    const ProbabilityGrid whole(scene, 0.05, 0.05, 0.2);
    const struct {
        const char* what;
        GridBounds within;
    } cases[] = {
        {"around the corner", {-4.0, -4.0, 5.0, 5.0}},
        {"over the grid's lower edge", {-30.0, -30.0, 2.0, 1.0}},
        {"a single cell", {1.02, 1.97, 1.02, 1.97}},
        {"beyond every point", {60.0, 30.0, 70.0, 40.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ProbabilityGrid part(scene, 0.05, 0.05, 0.2, c.within);
        ASSERT_GT(part.width(), 0);
        ASSERT_GT(part.height(), 0);
        EXPECT_EQ(part.resolution(), whole.resolution());
        // Its cells are cells of the whole grid.
        const double columns = (part.origin_x() - whole.origin_x()) / whole.resolution();
        const double rows = (part.origin_y() - whole.origin_y()) / whole.resolution();
        ASSERT_NEAR(columns, std::round(columns), 1e-9);
        ASSERT_NEAR(rows, std::round(rows), 1e-9);
        const int32_t dc = static_cast<int32_t>(std::lround(columns));
        const int32_t dr = static_cast<int32_t>(std::lround(rows));
        ASSERT_GE(dc, 0);
        ASSERT_GE(dr, 0);
        EXPECT_LE(dc + part.width(), whole.width());
        EXPECT_LE(dr + part.height(), whole.height());
        int64_t differ = 0;
        for (int32_t r = 0; r < part.height(); ++r) {
            for (int32_t q = 0; q < part.width(); ++q) differ += part.at(q, r) != whole.at(q + dc, r + dr);
        }
        EXPECT_EQ(differ, 0);
        // It covers the rectangle where the whole grid does, and little more.
        const double x0 = std::max(c.within.min_x, whole.origin_x());
        const double x1 = std::min(c.within.max_x, whole.origin_x() + ((whole.width() - 1) * whole.resolution()));
        if (x0 <= x1) {
            EXPECT_LE(part.origin_x(), x0 + 1e-9);
            EXPECT_GE(part.origin_x() + ((part.width() - 1) * part.resolution()), x1 - 1e-9);
            EXPECT_LE(part.width() * part.resolution(), x1 - x0 + (3.0 * part.resolution()));
        }
    }
    // The corner's rectangle leaves the far wall out, and the match is the
    // same.
    const ProbabilityGrid part(scene, 0.05, 0.05, 0.2, GridBounds{-4.0, -4.0, 5.0, 5.0});
    EXPECT_LT(5 * part.width(), whole.width());
    const Pose2D truth{0.63, -0.41, 0.12};
    std::vector<Point2D> scan;
    for (const Point2D& p : seen_from(corner_scene(), truth)) {
        if (std::hypot(p.x, p.y) <= 2.5) scan.push_back(p);
    }
    const SearchWindow window{{0.5, -0.3, 0.1}, 0.4, 0.2};  // the scan stays within 3.1 m of (0.5, -0.3)
    MatchOptions options;
    options.exclusion_m = 0.3;
    const auto in_part = match_branch_and_bound(part, scan, window, options);
    const auto in_whole = match_branch_and_bound(whole, scan, window, options);
    ASSERT_TRUE(in_part && in_whole);
    EXPECT_EQ(in_part->score, in_whole->score);
    EXPECT_EQ(in_part->runner_up_score, in_whole->runner_up_score);
    EXPECT_NEAR(in_part->pose.x, in_whole->pose.x, 1e-12);
    EXPECT_NEAR(in_part->pose.y, in_whole->pose.y, 1e-12);
    EXPECT_NEAR(in_part->pose.theta, in_whole->pose.theta, 1e-12);
    EXPECT_GT(in_part->score, 0.9);
}

TEST(CorrelativeMatcher, RefiningAGridMatchComesCloserThanACell) {
    const std::vector<Point2D> scene = corner_scene();
    const ProbabilityGrid grid(scene, 0.05, 0.05, 0.2);
    const Pose2D truth{0.637, -0.412, 0.1234};
    const std::vector<Point2D> scan = seen_from(scene, truth);
    const auto found = match_branch_and_bound(grid, scan, {{0.0, 0.0, 0.0}, 1.2, 0.3}, {});
    ASSERT_TRUE(found);
    const Pose2D refined = refine_match(grid, scan, found->pose, 0.01);
    const double before = std::hypot(found->pose.x - truth.x, found->pose.y - truth.y);
    const double after = std::hypot(refined.x - truth.x, refined.y - truth.y);
    EXPECT_LT(after, before);
    EXPECT_LT(after, 0.015);
    EXPECT_LT(std::fabs(refined.theta - truth.theta), 0.004);
}

TEST(CorrelativeMatcher, AMatchBelowTheScoreFloorIsNone) {
    const std::vector<Point2D> scene = corner_scene();
    const ProbabilityGrid grid(scene, 0.05, 0.05, 0.2);
    // A scan of a shape the scene does not hold: a circle.
    std::vector<Point2D> circle;
    for (int i = 0; i < 100; ++i) circle.push_back({0.4 * std::cos(i * 0.0628), 0.4 * std::sin(i * 0.0628)});
    MatchOptions options;
    options.min_score = 0.6;
    EXPECT_FALSE(match_branch_and_bound(grid, circle, {{0.0, 0.0, 0.0}, 1.0, 0.3}, options));
    EXPECT_FALSE(match_exhaustive(grid, circle, {{0.0, 0.0, 0.0}, 1.0, 0.3}, options));
}

TEST(CorrelativeMatcher, AlongAFeaturelessCorridorTheRunnerUpIsAsGood) {
    // Two long parallel walls: sliding along them changes nothing, so the
    // best pose away from the match scores the same; with the box of the
    // corner scene it falls well behind.
    std::vector<Point2D> corridor;
    for (double s = -6.0; s <= 6.0; s += 0.02) {
        corridor.push_back({s, 1.0});
        corridor.push_back({s, -1.0});
    }
    const ProbabilityGrid grid(corridor, 0.05, 0.05, 0.2);
    std::vector<Point2D> scan;
    for (double s = -3.0; s <= 3.0; s += 0.05) {
        scan.push_back({s, 1.0});
        scan.push_back({s, -1.0});
    }
    MatchOptions options;
    options.exclusion_m = 0.4;
    const auto corridor_match = match_branch_and_bound(grid, scan, {{0.0, 0.0, 0.0}, 1.0, 0.1}, options);
    ASSERT_TRUE(corridor_match);
    EXPECT_GT(corridor_match->runner_up_score, corridor_match->score - 0.01);

    const std::vector<Point2D> scene = corner_scene();
    const ProbabilityGrid corner(scene, 0.05, 0.05, 0.2);
    const auto unique = match_branch_and_bound(corner, seen_from(scene, {0.2, 0.1, 0.0}),
                                               {{0.0, 0.0, 0.0}, 1.0, 0.2}, options);
    ASSERT_TRUE(unique);
    EXPECT_LT(unique->runner_up_score, unique->score - 0.2);
}

// Points each facing a given way (radians).
struct Faced {
    std::vector<Point2D> points;
    std::vector<double> facing;
    void line(Point2D from, Point2D to, double step, double towards) {
        const double length = std::hypot(to.x - from.x, to.y - from.y);
        for (double s = 0.0; s <= length + 1e-9; s += step) {
            points.push_back({from.x + ((to.x - from.x) * s / length), from.y + ((to.y - from.y) * s / length)});
            facing.push_back(towards);
        }
    }
};

TEST(CorrelativeMatcher, AFacingMatchFindsTheBestPoseOfTheWindowAsTryingAllDoes) {
    const std::vector<Point2D> scene = corner_scene();
    const FacingGrids grids(scene, facing_of(scene, 0.1), 0.05, 0.05, 0.2);
    const Pose2D truth{0.63, -0.41, 0.12};
    const std::vector<Point2D> scan = seen_from(scene, truth);
    const std::vector<double> facing = facing_of(scan, 0.1);
    for (const SearchWindow& window : {SearchWindow{{0.6, -0.4, 0.1}, 0.5, 0.2},
                                       SearchWindow{{0.0, 0.0, 0.0}, 1.2, 0.3}}) {
        MatchOptions options;
        options.exclusion_m = 0.3;
        const auto fast = match_branch_and_bound(grids, scan, facing, window, options);
        const auto plain = match_exhaustive(grids, scan, facing, window, options);
        ASSERT_TRUE(fast && plain);
        EXPECT_EQ(fast->score, plain->score);
        EXPECT_EQ(fast->runner_up_score, plain->runner_up_score);
        EXPECT_EQ(fast->pose.x, plain->pose.x);
        EXPECT_EQ(fast->pose.y, plain->pose.y);
        EXPECT_EQ(fast->pose.theta, plain->pose.theta);
        EXPECT_LT(fast->nodes_scored, plain->nodes_scored);
        EXPECT_LT(std::hypot(fast->pose.x - truth.x, fast->pose.y - truth.y), 0.05);
    }
    EXPECT_THROW(match_branch_and_bound(grids, scan, {0.0}, {{0.0, 0.0, 0.0}, 0.5, 0.1}, {}), std::invalid_argument);
}

TEST(CorrelativeMatcher, PointsFaceTheSensorAndScoreOnlyOnPointsFacingTheirWay) {
    // A wall ahead of the sensor faces back at it, a lone point too.
    Faced wall;
    wall.line({2.0, -1.0}, {2.0, 1.0}, 0.05, 0.0);
    wall.points.push_back({-1.0, -1.0});
    const std::vector<double> facing = facing_of(wall.points, 0.2);
    for (size_t i = 0; i + 1 < wall.points.size(); ++i) EXPECT_NEAR(std::fabs(facing[i]), kPi, 1e-9) << i;
    EXPECT_NEAR(facing.back(), std::atan2(1.0, 1.0), 1e-12);

    // One point facing +y: drawn on the sectors a quarter turn either side
    // of it, never on the one facing away.
    const FacingGrids grids({{0.0, 0.0}}, {0.5 * kPi}, 0.05, 0.05, 0.2);
    const ProbabilityGrid plain({{0.0, 0.0}}, 0.05, 0.05, 0.2);
    const int32_t c = static_cast<int32_t>(std::lround(-grids.sector(0).origin_x() / 0.05));
    const int32_t r = static_cast<int32_t>(std::lround(-grids.sector(0).origin_y() / 0.05));
    for (const double towards : {0.0, 0.5 * kPi, kPi, 0.4 * kPi, 0.6 * kPi}) {
        EXPECT_EQ(grids.sector(FacingGrids::sector_of(towards)).at(c, r), plain.at(c, r)) << towards;
    }
    EXPECT_EQ(grids.sector(FacingGrids::sector_of(-0.5 * kPi)).at(c, r), 0.0f);
    EXPECT_EQ(grids.sector(FacingGrids::sector_of(-0.6 * kPi)).at(c, r), 0.0f);
    EXPECT_EQ(FacingGrids::sector_of(2.0 * kPi - 0.1), FacingGrids::sector_of(-0.1));
}

TEST(CorrelativeMatcher, AWallSeenFromItsOtherSideDoesNotPullAMatchingFaceByItsThickness) {
    // A wall 15 cm thick along y = 0 .. 0.15 over a room with a box. The
    // submap saw the wall's outer face (from the corridor beyond it) and the
    // box; the scan, from inside the room, the wall's inner face and the
    // box. Its face has more points than the box: matched regardless of
    // facing, it lands on the outer face, 15 cm too far north.
    Faced submap;
    submap.line({-3.0, 0.15}, {3.0, 0.15}, 0.05, 0.5 * kPi);
    Faced room;
    room.line({1.0, -1.3}, {1.5, -1.3}, 0.05, -0.5 * kPi);  // the box's south face
    room.line({1.0, -1.3}, {1.0, -1.0}, 0.05, kPi);         // and its west face
    room.line({-1.5, -1.3}, {-1.5, -0.9}, 0.05, 0.0);       // a pillar's east face
    submap.points.insert(submap.points.end(), room.points.begin(), room.points.end());
    submap.facing.insert(submap.facing.end(), room.facing.begin(), room.facing.end());
    Faced seen;
    seen.line({-3.0, 0.0}, {3.0, 0.0}, 0.05, -0.5 * kPi);
    seen.points.insert(seen.points.end(), room.points.begin(), room.points.end());
    seen.facing.insert(seen.facing.end(), room.facing.begin(), room.facing.end());

    const Pose2D truth{0.0, -2.0, 0.5 * kPi};
    const std::vector<Point2D> scan = seen_from(seen.points, truth);
    std::vector<double> facing;
    for (const double f : seen.facing) facing.push_back(wrap_radians(f - truth.theta));
    const SearchWindow window{{0.04, -1.96, (0.5 * kPi) + 0.01}, 0.4, 0.05};

    const ProbabilityGrid grid(submap.points, 0.05, 0.05, 0.2);
    const auto regardless = match_branch_and_bound(grid, scan, window, {});
    ASSERT_TRUE(regardless);
    EXPECT_NEAR(regardless->pose.y - truth.y, 0.15, 0.03);

    const FacingGrids grids(submap.points, submap.facing, 0.05, 0.05, 0.2);
    const auto by_facing = match_branch_and_bound(grids, scan, facing, window, {});
    ASSERT_TRUE(by_facing);
    EXPECT_LT(std::hypot(by_facing->pose.x - truth.x, by_facing->pose.y - truth.y), 0.03);
    const Pose2D refined = refine_match(grids, scan, facing, by_facing->pose, 0.01);
    EXPECT_LT(std::hypot(refined.x - truth.x, refined.y - truth.y), 0.03);
    EXPECT_LT(std::fabs(wrap_radians(refined.theta - truth.theta)), 0.01);
}

}  // namespace
}  // namespace tarnwick
