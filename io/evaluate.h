// Trajectory accuracy against ground truth: the absolute trajectory error
// (positions after the least-squares rigid alignment of the estimate onto
// the truth) and the relative pose error (the error of the motion between
// poses a fixed number of matches apart, which needs no alignment).
#ifndef TARNWICK_IO_EVALUATE_H
#define TARNWICK_IO_EVALUATE_H

#include <cstddef>
#include <vector>

#include "io/trajectory_csv.h"

namespace tarnwick {

struct EvaluateOptions {
    // An estimate pose is matched to the truth pose nearest in time, when
    // they lie at most this far apart.
    double max_time_difference_s = 0.01;
    // Align the estimate onto the truth (rotation and translation) before
    // the absolute error; without, the frames are taken as the same.
    bool align = true;
    // The relative error compares motions over this many matched poses.
    int rpe_delta = 1;
};

struct Evaluation {
    size_t matched = 0;
    size_t estimate_poses = 0;
    size_t truth_poses = 0;
    // The alignment applied to the estimate: rotation, then translation.
    double align_theta_degrees = 0.0;
    double align_x_mm = 0.0;
    double align_y_mm = 0.0;
    double ate_rmse_mm = 0.0;
    double ate_mean_mm = 0.0;
    double ate_max_mm = 0.0;
    size_t rpe_pairs = 0;
    double rpe_translation_rmse_mm = 0.0;
    double rpe_rotation_rmse_degrees = 0.0;
};

// Throws std::invalid_argument when fewer than two poses match, for an
// rpe_delta below 1 or one that leaves no pair, and when an error would not
// be finite.
Evaluation evaluate(const std::vector<TimedPose>& estimate, const std::vector<TimedPose>& truth,
                    const EvaluateOptions& options = {});

}  // namespace tarnwick

#endif  // TARNWICK_IO_EVALUATE_H
