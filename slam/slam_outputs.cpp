/*
 * Writes one SLAM run's map, trajectory and loop files as a single set. The map files share one
 * window and the score tables share one list of rows, while every path passes through the same
 * OutputSet, whose commit ends the call.
 */
#include "slam/slam_outputs.h"

#include "io/map_png.h"
#include "io/output_set.h"
#include "slam/loops_csv.h"

namespace tarnwick {

namespace {

// The column order must match the order in which score_fields joins the values.
constexpr const char* kScoreColumns = "score,predicted_score,explored_score,recent_explored_score,retried,fallback";

// Row i belongs to results[i]; a sweep that was retried without a fallback ends in ",1,0".
std::vector<std::string> score_fields(const std::vector<SweepResult>& results) {
    std::vector<std::string> scores;
    scores.reserve(results.size());
    for (const SweepResult& r : results) {
        scores.push_back(std::to_string(r.score) + ',' + std::to_string(r.predicted_score) + ',' +
                         std::to_string(r.fit.explored_score) + ',' + std::to_string(r.recent_score) + ',' +
                         (r.retried ? '1' : '0') + ',' + (r.fallback ? '1' : '0'));
    }
    return scores;
}

}  // namespace

// This list is separate from the writes in write_slam_outputs, so a file added to one must be
// added to the other at the same place.
std::vector<std::string> slam_output_names(bool loop_closure) {
    std::vector<std::string> names = {"map.pgm", "map.yaml", "map.png", "trajectory.csv", "trajectory.tum",
                                      "odometry.csv"};
    if (loop_closure) {
        names.emplace_back("trajectory_sequential.csv");
        names.emplace_back("loops.csv");
    }
    return names;
}

MapWindow slam_output_window(const Map& map, bool classic) {
    return classic ? whole_map(map) : explored_window(map, 10);
}

void write_slam_outputs(const std::string& folder, const SlamRunOutputs& run) {
    const MapWindow window = slam_output_window(run.map, run.classic);
    const std::string at = folder + "/";
    OutputSet outputs;
    write_pgm(outputs.add(at + "map.pgm"), map_window_image(run.map, window));
    write_map_yaml(outputs.add(at + "map.yaml"), run.map, window);
    std::vector<Position> poses;
    poses.reserve(run.trajectory.size());
    for (const TimedPose& p : run.trajectory) poses.push_back(p.pose);
    write_map_png(outputs.add(at + "map.png"), run.map, poses, window);
    const std::vector<std::string> scores = run.classic ? std::vector<std::string>{} : score_fields(run.results);
    if (run.classic) {
        write_trajectory(outputs.add(at + "trajectory.csv"), run.trajectory);
    } else {
        write_trajectory(outputs.add(at + "trajectory.csv"), run.trajectory, kScoreColumns, scores);
    }
    write_trajectory_tum(outputs.add(at + "trajectory.tum"), run.trajectory);
    write_trajectory(outputs.add(at + "odometry.csv"), run.odometry);
    // loops must be null for a classic run: scores is empty then, yet this table is written with
    // the score columns. SlamSession meets this by making no back end for the classic loop.
    if (run.loops != nullptr) {
        write_trajectory(outputs.add(at + "trajectory_sequential.csv"), run.sequential, kScoreColumns, scores);
        write_loops(outputs.add(at + "loops.csv"), *run.loops);
    } else {
        outputs.retire(at + "trajectory_sequential.csv");
        outputs.retire(at + "loops.csv");
    }
    outputs.commit();
}

// Measuring from the first odometry pose, not the previous sweep's, keeps rounding errors from
// adding up over the run.
Position odometry_in_map(const Position& start, const Position& first_odometry, const Position& odometry) {
    return predict_pose(start, odometry_step(first_odometry, odometry));
}

}  // namespace tarnwick
