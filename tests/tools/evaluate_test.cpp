// evaluate on pairs of trajectories whose errors are known.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/exact_math.h"
#include "temp_dir.h"
#include "io/evaluate.h"
#include "io/relations.h"
#include "io/sweep_log.h"
#include "io/text_fields.h"
#include "io/trajectory_csv.h"

namespace tarnwick {
namespace {

using tarnwick::exact::radians;

// A tour of a 4 m square, a pose every 500 mm and 10 per second.
std::vector<TimedPose> square_tour() {
    // Gives 32 poses, from 0 s to 3.1 s. Each side stops at 3500 mm and leaves its end corner to
    // the next side, so no position occurs twice and the tour ends 500 mm short of its start.
    std::vector<TimedPose> tour;
    // Each row is the x and y of a corner in millimetres and the heading in degrees of the side
    // that leaves it.
    const double corners[][3] = {{0, 0, 0}, {4000, 0, 90}, {4000, 4000, 180}, {0, 4000, 270}};
    for (int side = 0; side < 4; ++side) {
        for (int k = 0; k < 8; ++k) {
            const double* c = corners[side];
            const double heading = radians(c[2]);
            // The size before the push serves as the pose's index. The tenth pose, for example,
            // has side 1 and k 1: 0.9 s at (4000, 500), heading 90.
            tour.push_back({0.1 * static_cast<double>(tour.size()),
                            {c[0] + 500.0 * k * std::cos(heading), c[1] + 500.0 * k * std::sin(heading), c[2]}});
        }
    }
    return tour;
}

// Every pose turned by theta degrees about the origin and moved by (dx, dy).
std::vector<TimedPose> moved(std::vector<TimedPose> tour, double theta, double dx, double dy) {
    const double c = std::cos(radians(theta)), s = std::sin(radians(theta));
    for (TimedPose& p : tour) {
        const double x = p.pose.x_mm, y = p.pose.y_mm;
        // The turn comes first and the shift second, so dx and dy are in the new frame. The
        // heading is not wrapped: 270 turned by 37 is 307.
        p.pose = {c * x - s * y + dx, s * x + c * y + dy, p.pose.theta_degrees + theta};
    }
    return tour;
}

TEST(Evaluate, ATrajectoryInAnotherFrameHasNoErrorOnceAligned) {
    const auto truth = square_tour();
    const auto estimate = moved(truth, 37.0, -1200.0, 15000.0);
    const Evaluation e = evaluate(estimate, truth);
    EXPECT_EQ(e.matched, truth.size());
    EXPECT_NEAR(e.ate_rmse_mm, 0.0, 1e-6);
    EXPECT_NEAR(e.ate_max_mm, 0.0, 1e-6);
    // The alignment takes the estimate back onto the truth, so its angle is the opposite of the 37
    // degrees applied above.
    EXPECT_NEAR(e.align_theta_degrees, -37.0, 1e-9);
    EXPECT_NEAR(e.rpe_translation_rmse_mm, 0.0, 1e-6);
    EXPECT_NEAR(e.rpe_rotation_rmse_degrees, 0.0, 1e-9);
    // Without alignment the shift is the error (the rotation adds to it).
    EvaluateOptions same_frame;
    same_frame.align = false;
    // Every pose is off by the same (300, -400), whose length is 500, so RMSE and maximum agree.
    const Evaluation shifted = evaluate(moved(truth, 0.0, 300.0, -400.0), truth, same_frame);
    EXPECT_NEAR(shifted.ate_rmse_mm, 500.0, 1e-9);
    EXPECT_NEAR(shifted.ate_max_mm, 500.0, 1e-9);
}

TEST(Evaluate, KnownSidewaysErrorsGiveTheirRmseMeanAndMax) {
    // Four poses on a line with sideways errors of 10, 30, 30 and 10 mm,
    // signed so that they neither shift nor turn the line, and the whole
    // estimate 50 mm to the side, which the alignment removes.
    std::vector<TimedPose> truth, estimate;
    const double x[] = {-1500, -500, 500, 1500};
    // The errors sum to 0, so they cause no shift. Their products with x, -15000, 15000, 15000 and
    // -15000, also sum to 0, so they cause no turn.
    const double error[] = {10, -30, 30, -10};
    for (int i = 0; i < 4; ++i) {
        truth.push_back({double(i), {x[i], 0.0, 0.0}});
        estimate.push_back({double(i), {x[i], error[i] + 50.0, 0.0}});
    }
    const Evaluation e = evaluate(estimate, truth);
    // The root of 2000 / 4 is about 22.4 mm, while the mean of the sizes is 80 / 4 = 20 mm, so the
    // two figures cannot be mistaken for each other.
    EXPECT_NEAR(e.ate_rmse_mm, std::sqrt((100.0 + 900 + 900 + 100) / 4), 1e-9);
    EXPECT_NEAR(e.ate_mean_mm, 20.0, 1e-9);
    EXPECT_NEAR(e.ate_max_mm, 30.0, 1e-9);
    EXPECT_NEAR(e.align_theta_degrees, 0.0, 1e-12);
    // The reported shift is the correction to the estimate, hence the minus sign against the 50 mm
    // added.
    EXPECT_NEAR(e.align_y_mm, -50.0, 1e-9);
}

TEST(Evaluate, RelativeErrorMeasuresTheMotionBetweenPoses) {
    // The estimate's steps are 1 % long and turn 0.5 degrees too far each.
    std::vector<TimedPose> truth, estimate;
    // t and e are advanced separately and drift ever further apart, yet the error of each single
    // step stays the same.
    Position t{0, 0, 0}, e{0, 0, 0};
    for (int i = 0; i < 20; ++i) {
        truth.push_back({0.1 * i, t});
        estimate.push_back({0.1 * i, e});
        // Both headings are taken before the turn, so seen from its own start a step is 1000 mm
        // straight ahead for the truth and 1010 mm for the estimate.
        const double th = radians(t.theta_degrees), eh = radians(e.theta_degrees);
        t = {t.x_mm + 1000.0 * std::cos(th), t.y_mm + 1000.0 * std::sin(th), t.theta_degrees + 10.0};
        e = {e.x_mm + 1010.0 * std::cos(eh), e.y_mm + 1010.0 * std::sin(eh), e.theta_degrees + 10.5};
    }
    const Evaluation one = evaluate(estimate, truth);
    // 20 poses one step apart make 19 pairs, and two steps apart 18. Over two steps the turning
    // error doubles to 1 degree.
    EXPECT_EQ(one.rpe_pairs, 19u);
    EXPECT_NEAR(one.rpe_translation_rmse_mm, 10.0, 1e-6);
    EXPECT_NEAR(one.rpe_rotation_rmse_degrees, 0.5, 1e-9);
    EvaluateOptions two_steps;
    two_steps.rpe_delta = 2;
    EXPECT_EQ(evaluate(estimate, truth, two_steps).rpe_pairs, 18u);
    EXPECT_NEAR(evaluate(estimate, truth, two_steps).rpe_rotation_rmse_degrees, 1.0, 1e-9);
}

TEST(Evaluate, MatchesPosesByNearestTimeWithinTheTolerance) {
    const auto truth = square_tour();
    auto estimate = moved(truth, 0.0, 0.0, 0.0);
    // 4 ms is small against the 100 ms between poses, so the nearest truth pose is still the one
    // with the same index.
    for (TimedPose& p : estimate) p.timestamp_s += 0.004;
    estimate.push_back({100.0, {0, 0, 0}});  // long after the truth ends
    const Evaluation e = evaluate(estimate, truth);
    EXPECT_EQ(e.matched, truth.size());
    // The late pose counts among the estimate's poses but not among the matched ones.
    EXPECT_EQ(e.estimate_poses, truth.size() + 1);
    EXPECT_NEAR(e.ate_rmse_mm, 0.0, 1e-6);
    EvaluateOptions strict;
    // A tolerance of 1 ms is below the 4 ms shift, so no pose finds a partner, and that is an
    // error rather than a result of zero.
    strict.max_time_difference_s = 0.001;
    EXPECT_THROW(evaluate(estimate, truth, strict), std::invalid_argument);
    // strict keeps its tolerance, but the truth matches itself with no time difference, so this
    // throw comes from the step of 0.
    strict.rpe_delta = 0;
    EXPECT_THROW(evaluate(truth, truth, strict), std::invalid_argument);
}

TEST(TrajectoryCsv, RoundTripsEveryBitAndNamesBadLines) {
    testing::TempDir dir;
    // These values are hard to write as text without loss: fractions that need up to 17
    // significant digits, a very small and a very large magnitude, and the last double below 360.
    const std::vector<TimedPose> poses = {{0.1, {1.0 / 3.0, -2e-300, 359.99999999999994}}, {0.30000000000000004, {1e17, 0, -0.0}}};
    const std::string path = dir.path() + "/t.csv";
    write_trajectory(path, poses);
    const auto back = read_trajectory(path);
    // The loop indexes back by the size of poses, so a short result must stop the test here.
    ASSERT_EQ(back.size(), poses.size());
    for (size_t i = 0; i < poses.size(); ++i) {
        EXPECT_EQ(back[i].timestamp_s, poses[i].timestamp_s);
        EXPECT_EQ(back[i].pose.x_mm, poses[i].pose.x_mm);
        EXPECT_EQ(back[i].pose.y_mm, poses[i].pose.y_mm);
        EXPECT_EQ(back[i].pose.theta_degrees, poses[i].pose.theta_degrees);
    }
    const struct {
        std::string text;
        int line;
        const char* message;
    } bad[] = {
        {"timestamp_s,x_mm,y_mm,theta_degrees\n0,1,2\n", 2, "needs 4 columns"},
        {"0,1,2,x\n", 1, "theta_degrees 'x' is not a number"},
        {"0,1,2,3\n0,inf,2,3\n", 2, "x_mm 'inf' is not finite"},
        {"1,1,2,3\n0,1,2,3\n", 2, "goes back in time"},
        {"timestamp_s,x_mm,y_mm,theta_degrees\n", 0, "no pose"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        try {
            read_trajectory(dir.write("bad.csv", c.text));
            // Reached only when nothing was thrown. An exception of another type passes the
            // handler and fails the test too.
            ADD_FAILURE() << "no error";
        } catch (const InputError& error) {
            EXPECT_EQ(error.line(), c.line);
            EXPECT_NE(error.message().find(c.message), std::string::npos) << error.what();
        }
    }
}


TEST(Relations, TheBenchmarkErrorOfTheRobotsMotionAfterTheLaserOffset) {
    // The robot drives a square of 2 m sides, turning 90 degrees at each
    // corner; the estimate is the laser's pose, 0.3 m ahead of the robot.
    const double pi = 3.141592653589793;
    std::vector<TimedPose> robot;
    // Even poses stand at the start of a side and odd ones at its end, so the motion alternates
    // between 2 m straight ahead and a 90 degree turn on the spot.
    for (int i = 0; i <= 8; ++i) {
        const int side = i / 2;
        const double theta = 90.0 * side;
        const double along = (i % 2) * 2.0;
        // Pose 8 has side 4, so the start corner is listed again as a fifth entry; its heading is
        // 360, not 0.
        const double corners[5][2] = {{0, 0}, {2, 0}, {2, 2}, {0, 2}, {0, 0}};
        robot.push_back({1.0 * i, {1000.0 * corners[side][0] + 1000.0 * along * std::cos(theta * pi / 180),
                                   1000.0 * corners[side][1] + 1000.0 * along * std::sin(theta * pi / 180), theta}});
    }
    std::vector<TimedPose> laser = robot;
    // A turn on the spot swings the laser by 0.3 * sqrt(2), about 0.42 m. Four such turns among
    // nine matched relations give a mean error near 0.19 m when the offset is left out, well above
    // the 0.1 tested below.
    for (TimedPose& p : laser) p.pose = laser_pose_from_base(p.pose.x_mm, p.pose.y_mm, p.pose.theta_degrees, 300.0);
    // The true relations between consecutive poses and from first to last.
    std::vector<Relation> relations;
    // Gives the motion from a to b as seen from a, in metres and radians. From pose 2 to pose 3
    // the world difference is (0, 2) at heading 90, which becomes (2, 0): two metres ahead.
    auto relation = [&](size_t a, size_t b) {
        const Position& p = robot[a].pose;
        const Position& q = robot[b].pose;
        const double c = std::cos(p.theta_degrees * pi / 180), s = std::sin(p.theta_degrees * pi / 180);
        const double dx = (q.x_mm - p.x_mm) / 1000.0, dy = (q.y_mm - p.y_mm) / 1000.0;
        return Relation{robot[a].timestamp_s, robot[b].timestamp_s, c * dx + s * dy, -s * dx + c * dy,
                        (q.theta_degrees - p.theta_degrees) * pi / 180};
    };
    for (size_t i = 0; i + 1 < robot.size(); ++i) relations.push_back(relation(i, i + 1));
    relations.push_back(relation(0, 8));
    // The poses end at 8 s, so this relation counts in relations but not in matched: 10 against 9.
    relations.push_back(Relation{100.0, 101.0, 0, 0, 0});  // no pose at these times
    RelationsOptions options;
    options.laser_offset_m = 0.3;
    const RelationsResult exact = evaluate_relations(laser, relations, options);
    EXPECT_EQ(exact.relations, relations.size());
    EXPECT_EQ(exact.matched, relations.size() - 1);
    EXPECT_NEAR(exact.translation_m.mean, 0.0, 1e-9);
    EXPECT_NEAR(exact.rotation_degrees.mean, 0.0, 1e-9);
    // Without the offset the turns at the corners show as translation errors.
    EXPECT_GT(evaluate_relations(laser, relations).translation_m.mean, 0.1);
    // The last pose 0.1 m sideways and 2 degrees off: only the two relations
    // that end there carry the error.
    std::vector<TimedPose> off = robot;
    off.back().pose.y_mm += 100.0;
    off.back().pose.theta_degrees += 2.0;
    const RelationsResult r = evaluate_relations(off, relations);
    // All the expected figures below divide by 9, so they mean nothing with another count.
    ASSERT_EQ(r.matched, 9u);
    const double expected_mean = (0.1 + 0.1) / 9.0;
    EXPECT_NEAR(r.translation_m.mean, expected_mean, 1e-9);
    // The deviation divides by the full count of 9, not by 8: two errors of 0.1 and seven of 0
    // around a mean of about 0.022.
    EXPECT_NEAR(r.translation_m.std,
                std::sqrt((2 * (0.1 - expected_mean) * (0.1 - expected_mean) + 7 * expected_mean * expected_mean) / 9),
                1e-9);
    EXPECT_NEAR(r.translation_squared_m2.mean, 0.02 / 9.0, 1e-9);
    // Two relations are 2 degrees off: 2 * 2 / 9 for the mean, and 2 * 4 / 9 for the mean of the
    // squares.
    EXPECT_NEAR(r.rotation_degrees.mean, 4.0 / 9.0, 1e-9);
    EXPECT_NEAR(r.rotation_squared_degrees2.mean, 8.0 / 9.0, 1e-9);
    // Apart by span: the first-to-last relation is the only one of 8 s.
    options = RelationsOptions{};
    // Consecutive poses are 1 s apart and fall below this limit. The fresh options also drop the
    // laser offset, because off is the robot's own track.
    options.min_span_s = 5.0;
    const RelationsResult long_ones = evaluate_relations(off, relations, options);
    EXPECT_EQ(long_ones.matched, 1u);
    EXPECT_NEAR(long_ones.translation_m.mean, 0.1, 1e-9);
}

TEST(TrajectoryFiles, HeadersNameTheUnitsAndTumReadsBack) {
    testing::TempDir dir;
    // The column names decide the conversion: metres become millimetres and radians degrees. The
    // lengths convert exactly, but the angle only closely, as pi is rounded.
    const auto metres = read_trajectory(dir.write("m.csv", "timestamp_s,x_m,y_m,yaw_rad\n1,1.5,-2,3.141592653589793\n"));
    ASSERT_EQ(metres.size(), 1u);
    EXPECT_EQ(metres[0].pose.x_mm, 1500.0);
    EXPECT_EQ(metres[0].pose.y_mm, -2000.0);
    EXPECT_NEAR(metres[0].pose.theta_degrees, 180.0, 1e-12);
    // The loop's own file, with its extra columns, reads back too.
    EXPECT_EQ(read_trajectory(dir.write("s.csv", "timestamp_s,x_mm,y_mm,theta_degrees,score\n0,1,2,3,77\n"))[0]
                  .pose.theta_degrees,
              3.0);
    for (const char* header : {"timestamp_s,x_cm,y_cm,theta_degrees", "timestamp_s,x_mm,y_mm,theta_grad",
                               "timestamp_ms,x_mm,y_mm,theta_degrees", "t,x,y,theta"}) {
        SCOPED_TRACE(header);
        try {
            read_trajectory(dir.write("bad.csv", std::string(header) + "\n0,1,2,3\n"));
            ADD_FAILURE() << "read";
        } catch (const InputError& error) {
            EXPECT_EQ(error.line(), 1);
        }
    }
    // The TUM format holds metres and a quaternion, so positions and headings come back only to
    // within rounding. -170 must return as -170 and not as the equal heading 190.
    const std::vector<TimedPose> poses = {{0.5, {1234.5, -50.0, 30.0}}, {1.0, {0.0, 10.0, -170.0}}};
    const std::string tum = dir.path() + "/t.tum";
    write_trajectory_tum(tum, poses);
    const auto back = read_trajectory(tum);
    ASSERT_EQ(back.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(back[i].timestamp_s, poses[i].timestamp_s);
        EXPECT_NEAR(back[i].pose.x_mm, poses[i].pose.x_mm, 1e-9);
        EXPECT_NEAR(back[i].pose.y_mm, poses[i].pose.y_mm, 1e-9);
        EXPECT_NEAR(back[i].pose.theta_degrees, poses[i].pose.theta_degrees, 1e-9);
    }
}

}  // namespace
}  // namespace tarnwick
