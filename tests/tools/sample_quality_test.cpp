// The bundled sample log: SLAM's trajectory must be at least three times
// as accurate (ATE RMSE) as raw odometry's.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "io/evaluate.h"
#include "slam/slam_loop.h"
#include "io/sweep_log.h"
#include "io/trajectory_csv.h"

namespace tarnwick {
namespace {

TEST(SampleLog, SlamBeatsOdometryThreefoldOnAte) {
    const std::string data = std::string(TARNWICK_SOURCE_DIR) + "/data/";
    const SweepLog log = read_log(data + "sample.log");
    const std::vector<TimedPose> truth = read_trajectory(data + "sample_truth.csv");
    ASSERT_GE(log.sweeps.size(), 200u);
    // Equal lengths let the later check demand that every truth pose finds a match; a shorter log
    // would otherwise fail there less clearly.
    ASSERT_EQ(truth.size(), log.sweeps.size());

    const SlamSettings settings;
    SlamLoop loop(log.laser, settings);
    const Position start = start_pose(settings);
    std::vector<TimedPose> slam, odometry;
    for (const Sweep& sweep : log.sweeps) {
        // The loop carries its state from sweep to sweep, so sweeps must be fed in log order.
        const Position pose = loop.step(sweep);
        ASSERT_TRUE(loop.on_map(pose)) << "line " << sweep.line;
        slam.push_back({sweep.timestamp_s, pose});
        // Each odometry pose is one step from the first sweep's reading to this one, applied to
        // the start pose, so no sum of small steps builds up here.
        odometry.push_back(
            {sweep.timestamp_s, predict_pose(start, odometry_step(log.sweeps.front().odometry, sweep.odometry))});
    }
    const Evaluation ours = evaluate(slam, truth);
    const Evaluation raw = evaluate(odometry, truth);
    EXPECT_EQ(ours.matched, truth.size());
    std::printf("ATE RMSE: SLAM %.1f mm (max %.1f), odometry %.1f mm (max %.1f)\n", ours.ate_rmse_mm,
                ours.ate_max_mm, raw.ate_rmse_mm, raw.ate_max_mm);
    // With raw odometry at 300 mm, SLAM passes at 100 mm or less.
    EXPECT_LE(ours.ate_rmse_mm * 3.0, raw.ate_rmse_mm);
}

}  // namespace
}  // namespace tarnwick
